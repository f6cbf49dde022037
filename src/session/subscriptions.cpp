// SPDX-License-Identifier: Apache-2.0
// Alert subscriptions: the indication filter, handler and subscription on the server, created,
// found again by name, and deleted. The lookups and creations run on the connection that
// subscribeToAEN or unsubscribeFromAEN opened (within the command's call scope, the one that
// localAddress opened for the subscription names).
#include <string>

#include "cim/Exception.h"
#include "cim/System.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/alertScheme.h"
#include "session/names.h"

namespace {

// A single string value: no class origin, not propagated, no reference class.
cim::CIMProperty stringProperty(const cim::CIMName& name, const cim::String& value) {
    return cim::CIMProperty(name, cim::CIMValue(value));
}

// The address the local host name resolves to, "" when it does not resolve: what the server is
// told only when no connection to it shows the address it sees this machine at.
std::string resolvedLocalAddress() {
    int af = 0;
    cim::String address;
    if (!cim::System::getHostIP(cim::System::getHostName(), &af, address)) return "";
    return address.str();
}

// Where the listener on this machine receives the alerts: "http://" (or "https://" where the
// alert scheme asks for TLS), the address, ":5990/test". An IPv6 address goes in brackets, as a
// URL requires. A scheme setting that is neither is named in one line, and http is used.
std::string listenerDestination(const std::string& address) {
    const AlertScheme scheme = alertScheme();
    if (!scheme.invalid.empty()) {
        logLine(std::string(ALERT_SCHEME_VARIABLE) + " is \"" + scheme.invalid +
                "\", neither http nor https: the handler's destination is http://");
    }
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return (scheme.https ? "https://" : "http://") + host + ":5990/test";
}

bool isEmptyPath(const cim::CIMObjectPath& path) {
    return path.identical(cim::CIMObjectPath());
}

struct LookupLines {
    const char* lookedFor;  // follows the instance's name on each "Name = " line
    const char* found;
    const char* failure;
};

// The first instance of className whose "Name" equals name byte for byte, or the empty path.
// An instance without a readable "Name" fails the whole lookup (*failed set, when given).
cim::CIMObjectPath findByName(cim::CIMClient& client, const cim::String& nameSpace,
                              const cim::CIMName& className, const std::string& name,
                              const LookupLines& lines, bool* failed) {
    try {
        cim::Array<cim::CIMInstance> instances =
            client.enumerateInstances(nameSpace, className, true, true, false, false, cim::CIMPropertyList());
        for (const cim::CIMInstance& instance : instances) {
            cim::String instanceName;
            instance.getProperty(instance.findProperty(PROP_CIM_NAME)).getValue().get(instanceName);
            logLine("Name = " + instanceName.str() + lines.lookedFor + name);
            if (instanceName.str() == name) {
                logLine(lines.found);
                return instance.getPath();
            }
        }
    } catch (const cim::Exception& e) {
        logLine(lines.failure + e.getMessage().str());
        if (failed) *failed = true;
    }
    return cim::CIMObjectPath();
}

// The "Name" key of the object path a reference property holds, into name; false when the path
// has no such key. Throws cim::Exception when the property is missing or not a reference.
bool referencedName(const cim::CIMInstance& instance, const cim::CIMName& property, std::string& name) {
    cim::CIMObjectPath path;
    instance.getProperty(instance.findProperty(property)).getValue().get(path);
    for (const cim::CIMKeyBinding& key : path.getKeyBindings()) {
        if (key.getName() == PROP_CIM_NAME) {
            name = key.getValue().str();
            return true;
        }
    }
    return false;
}

struct StaleLines {
    const char* exists;
    const char* deleted;
    const char* failure;
};

// Deletes what an earlier run left under the same names, when the lookup found it; a refused
// deletion is written and the caller goes on.
void removeStale(cim::CIMClient& client, const cim::String& nameSpace, const cim::CIMObjectPath& path,
                 const StaleLines& lines) {
    if (isEmptyPath(path)) return;
    try {
        logLine(lines.exists);
        client.deleteInstance(nameSpace, path);
        logLine(lines.deleted);
    } catch (const cim::Exception& e) {
        logLine(lines.failure + e.getMessage().str());
    }
}

}  // namespace

std::string CIMOMOperation::localAddress() {
    // Quietly: a failure to connect is for the operation that follows to report. The connection
    // stays open for that operation.
    std::string address;
    try {
        openConnection();
        address = _client.getLocalAddress().str();
    } catch (const cim::Exception&) {
    }
    if (!address.empty()) return address;
    return resolvedLocalAddress();
}

bool CIMOMOperation::createIndicationHandler(cim::CIMInstance& handler, std::string handlerName) {
    try {
        logLine("In createIndicationHandler ");
        // The address the server sees this connection come from is the one it can deliver to;
        // the host name may resolve to a loopback address (127.0.1.1 on many installations).
        std::string address = _client.getLocalAddress().str();
        std::string destination = listenerDestination(address.empty() ? resolvedLocalAddress() : address);
        handler.addProperty(stringProperty(PROP_CIM_SYSTEMCREATIONCLASSNAME, "OMC_UnitaryComputerSystem"));
        handler.addProperty(stringProperty(PROP_CIM_CREATIONCLASSNAME, "CIM_IndicationHandlerCIMXML"));
        handler.addProperty(stringProperty(PROP_CIM_NAME, handlerName));
        handler.addProperty(stringProperty(PROP_CIM_DESTINATION, destination));
        _client.createInstance(_interopNameSpace, handler);
        logLine("Handler created ");
        return true;
    } catch (const cim::Exception& e) {
        logLine("Exception in createIndicationHandler: " + e.getMessage().str());
        return false;
    }
}

bool CIMOMOperation::createIndicationFilter(cim::CIMInstance& filter, std::string filterName) {
    try {
        logLine(" In createIndicationFilter ");
        filter.addProperty(stringProperty(PROP_CIM_SYSTEMCREATIONCLASSNAME, "OMC_UnitaryComputerSystem"));
        filter.addProperty(stringProperty(PROP_CIM_CREATIONCLASSNAME, "CIM_IndicationFilter"));
        filter.addProperty(stringProperty(PROP_CIM_NAME, filterName));
        filter.addProperty(stringProperty("SourceNamespace", _qorNameSpace));
        filter.addProperty(stringProperty(PROP_CIM_QUERY, FILTER_QUERY));
        filter.addProperty(stringProperty(PROP_CIM_QUERYLANGUAGE, "WQL"));
        _client.createInstance(_interopNameSpace, filter);
        logLine("Created Filter instance ");
        return true;
    } catch (const cim::Exception& e) {
        logLine("Exception in CreateIndicationFilter: " + e.getMessage().str());
        return false;
    }
}

bool CIMOMOperation::createIndicationSubscription(cim::CIMInstance& subscription,
                                                  cim::CIMObjectPath filterRef,
                                                  cim::CIMObjectPath handlerRef) {
    try {
        subscription.addProperty(
            cim::CIMProperty(PROP_CIM_FILTER, cim::CIMValue(filterRef), 0, CLASS_CIM_INDICATIONFILTER));
        subscription.addProperty(cim::CIMProperty(PROP_CIM_HANDLER, cim::CIMValue(handlerRef), 0,
                                                  CLASS_CIM_INDICATIONHANDLERCIMXML));
        _client.createInstance(_interopNameSpace, subscription);
        return true;
    } catch (const cim::Exception& e) {
        logLine("Exception in createIndicationSubscription: " + e.getMessage().str());
        return false;
    }
}

cim::CIMObjectPath CIMOMOperation::getHandlerRef(std::string handlerName, bool* failed) {
    return findByName(_client, _interopNameSpace, CLASS_CIM_INDICATIONHANDLERCIMXML, handlerName,
                      {"Handler Name = ", "return handler ref", "Exception in getHandlerRef:"}, failed);
}

cim::CIMObjectPath CIMOMOperation::getFilterRef(std::string filterName, bool* failed) {
    return findByName(_client, _interopNameSpace, CLASS_CIM_INDICATIONFILTER, filterName,
                      {"Filter Name = ", "returning filter ref", "Exception in getFilterRef:"}, failed);
}

cim::CIMObjectPath CIMOMOperation::getSubscriptionRef(std::string filterName, std::string handlerName,
                                                      bool* failed) {
    try {
        cim::Array<cim::CIMInstance> subscriptions =
            _client.enumerateInstances(_interopNameSpace, CLASS_CIM_INDICATIONSUBSCRIPTION, true, true, false,
                                       false, cim::CIMPropertyList());
        // Whose subscription it is shows in the "Name" keys of the filter and handler it binds;
        // they must equal the names whole, or one console would take another's subscription
        // (10.0.0.5_10.0.0.1 is contained in 10.0.0.5_10.0.0.11).
        for (const cim::CIMInstance& subscription : subscriptions) {
            std::string filter;
            std::string handler;
            if (referencedName(subscription, PROP_CIM_FILTER, filter) && filter == filterName &&
                referencedName(subscription, PROP_CIM_HANDLER, handler) && handler == handlerName) {
                return subscription.getPath();
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in getSubscriptionRef:" + e.getMessage().str());
        if (failed) *failed = true;
    }
    return cim::CIMObjectPath();
}

AENResult CIMOMOperation::subscribeToAEN(std::string filterName, std::string handlerName) {
    if (connect() != 0) {
        logLine("subscribeToAEN: Connect failed ");
        return AEN_NO_CONNECTION;
    }

    // What an earlier run left under these names goes first: the subscription, which refers to
    // the filter and the handler, before them.
    removeStale(_client, _interopNameSpace, getSubscriptionRef(filterName, handlerName),
                {"Subscription already exists ", "Subscription deleted",
                 " Exception in deleting existing subscription: "});
    removeStale(_client, _interopNameSpace, getFilterRef(filterName),
                {"Filter already exists ", "Filter deleted", " Exception in deleting existing filter: "});
    removeStale(_client, _interopNameSpace, getHandlerRef(handlerName),
                {"Handler already exists ", "Handler deleted", " Exception in deleting existing Handler: "});

    // Each creation handles its own failure, so all three always run; the subscription is sent
    // with whatever the lookups find, an empty path for an object that is missing.
    cim::CIMInstance filter(CLASS_CIM_INDICATIONFILTER);
    bool filterMade = createIndicationFilter(filter, filterName);
    cim::CIMInstance handler(CLASS_CIM_INDICATIONHANDLERCIMXML);
    bool handlerMade = createIndicationHandler(handler, handlerName);
    cim::CIMInstance subscription(CLASS_CIM_INDICATIONSUBSCRIPTION);
    cim::CIMObjectPath handlerRef = getHandlerRef(handlerName);
    cim::CIMObjectPath filterRef = getFilterRef(filterName);
    bool subscriptionMade = createIndicationSubscription(subscription, filterRef, handlerRef);

    disconnect();
    if (!filterMade) return AEN_FILTER_FAILED;
    if (!handlerMade) return AEN_HANDLER_FAILED;
    if (!subscriptionMade) return AEN_SUBSCRIPTION_FAILED;
    return AEN_OK;
}

AENResult CIMOMOperation::unsubscribeFromAEN(std::string filterName, std::string handlerName) {
    // A failed connect needs no test for the lines: the lookups then fail and say so.
    bool connected = connect() == 0;
    AENResult result = AEN_OK;
    bool missing = false;
    try {
        bool filterFailed = false;
        bool handlerFailed = false;
        bool subscriptionFailed = false;
        cim::CIMObjectPath filterRef = getFilterRef(filterName, &filterFailed);
        cim::CIMObjectPath handlerRef = getHandlerRef(handlerName, &handlerFailed);
        cim::CIMObjectPath subscriptionRef = getSubscriptionRef(filterName, handlerName, &subscriptionFailed);
        // Only what the lookups found is deleted: an empty path would be refused by the server
        // and end the sequence, leaving a filter and handler whose subscription was already gone.
        struct Step {
            const cim::CIMObjectPath& path;
            bool lookupFailed;
            AENResult failure;
        };
        const Step steps[] = {{subscriptionRef, subscriptionFailed, AEN_SUBSCRIPTION_FAILED},
                              {filterRef, filterFailed, AEN_FILTER_FAILED},
                              {handlerRef, handlerFailed, AEN_HANDLER_FAILED}};
        for (const Step& step : steps) {
            if (step.lookupFailed) {
                if (result == AEN_OK) result = step.failure;
                continue;
            }
            if (isEmptyPath(step.path)) {
                missing = true;
                continue;
            }
            try {
                _client.deleteInstance(_interopNameSpace, step.path);
            } catch (const cim::Exception&) {
                // A refused deletion ends the sequence, with its line written below.
                if (result == AEN_OK) result = step.failure;
                throw;
            }
        }
    } catch (const cim::Exception& e) {
        logLine(" Exception in unsubscribeFromAEN: " + e.getMessage().str());
    }
    disconnect();
    if (!connected) return AEN_NO_CONNECTION;
    if (result != AEN_OK) return result;
    return missing ? AEN_NOT_FOUND : AEN_OK;
}
