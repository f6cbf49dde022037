// SPDX-License-Identifier: Apache-2.0
// The controller list: the "Name" of every Orvane and Ulvar controller in the vendor namespace.
#include <string>
#include <vector>

#include "cim/Exception.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"

void CIMOMOperation::getControllerNames(std::vector<std::string>& controllerList) {
    // A failed connect needs no test here: both enumerations then fail and say so.
    connect();
    controllerList.clear();
    logLine("Inside getControllerNames ");

    struct Family {
        const char* findLine;
        cim::CIMName className;
        const char* failureLine;
    };
    const Family families[] = {
        {"Find OV controllers ", CLASS_VISOR_OVHBA, "Exception in getting OV instances "},
        {"Find UV controllers ", cim::CIMName("QORVEX_UlvarController"),
         "Exception in getting UV instances "},
    };
    for (const Family& family : families) {
        logLine(family.findLine);
        try {
            cim::Array<cim::CIMInstance> controllers = _client.enumerateInstances(
                _qorNameSpace, family.className, true, true, false, false, cim::CIMPropertyList());
            for (const cim::CIMInstance& controller : controllers) {
                // getProperty throws for a missing "Name"; a null "Name" reads as "".
                cim::String name;
                controller.getProperty(controller.findProperty(PROP_CIM_NAME)).getValue().get(name);
                logLine("Added Name " + name.str() + "to list");
                controllerList.push_back(name.str());
            }
        } catch (const cim::Exception&) {
            logLine(family.failureLine);
        }
    }

    disconnect();
}
