// Alert subscriptions: the indication filter, handler and subscription on the server, created,
// found again by name, and deleted. The lookups and creations run on the connection that
// subscribeToAEN or unsubscribeFromAEN opened.
#include <sys/socket.h>

#include <string>

#include "cim/Exception.h"
#include "cim/System.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"
#include "session/sessionLog.h"

namespace {

// A single string value: no class origin, not propagated, no reference class.
cim::CIMProperty stringProperty(const cim::CIMName& name, const cim::String& value) {
    return cim::CIMProperty(name, cim::CIMValue(value));
}

// Where the listener on this machine receives the alerts: "http://", the local host name's
// address, ":5990/test". An IPv6 address goes in brackets, as a URL requires; an unresolvable
// name leaves the address empty.
std::string listenerDestination() {
    int af = 0;
    cim::String address;
    std::string host;
    if (cim::System::getHostIP(cim::System::getHostName(), &af, address)) {
        host = af == AF_INET6 ? "[" + address.str() + "]" : address.str();
    }
    return "http://" + host + ":5990/test";
}

bool isEmptyPath(const cim::CIMObjectPath& path) {
    return path.identical(cim::CIMObjectPath());
}

}  // namespace

void CIMOMOperation::createIndicationHandler(cim::CIMInstance& handler, std::string handlerName) {
    try {
        logLine("In createIndicationHandler ");
        std::string destination = listenerDestination();
        handler.addProperty(stringProperty(PROP_CIM_SYSTEMCREATIONCLASSNAME, "OMC_UnitaryComputerSystem"));
        handler.addProperty(stringProperty(PROP_CIM_CREATIONCLASSNAME, "CIM_IndicationHandlerCIMXML"));
        handler.addProperty(stringProperty(PROP_CIM_NAME, handlerName));
        handler.addProperty(stringProperty(PROP_CIM_DESTINATION, destination));
        _client.createInstance(_interopNameSpace, handler);
        logLine("Handler created ");
    } catch (const cim::Exception& e) {
        logLine("Exception in createIndicationHandler: " + e.getMessage().str());
    }
}

void CIMOMOperation::createIndicationFilter(cim::CIMInstance& filter, std::string filterName) {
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
    } catch (const cim::Exception& e) {
        logLine("Exception in CreateIndicationFilter: " + e.getMessage().str());
    }
}

void CIMOMOperation::createIndicationSubscription(cim::CIMInstance& subscription,
                                                  cim::CIMObjectPath filterRef,
                                                  cim::CIMObjectPath handlerRef) {
    try {
        subscription.addProperty(
            cim::CIMProperty(PROP_CIM_FILTER, cim::CIMValue(filterRef), 0, CLASS_CIM_INDICATIONFILTER));
        subscription.addProperty(cim::CIMProperty(PROP_CIM_HANDLER, cim::CIMValue(handlerRef), 0,
                                                  CLASS_CIM_INDICATIONHANDLERCIMXML));
        _client.createInstance(_interopNameSpace, subscription);
    } catch (const cim::Exception& e) {
        logLine("Exception in createIndicationSubscription: " + e.getMessage().str());
    }
}

cim::CIMObjectPath CIMOMOperation::getHandlerRef(std::string handlerName) {
    try {
        cim::Array<cim::CIMInstance> handlers =
            _client.enumerateInstances(_interopNameSpace, CLASS_CIM_INDICATIONHANDLERCIMXML, true, true,
                                       false, false, cim::CIMPropertyList());
        for (const cim::CIMInstance& handler : handlers) {
            cim::String name;
            handler.getProperty(handler.findProperty(PROP_CIM_NAME)).getValue().get(name);
            logLine("Name = " + name.str() + "Handler Name = " + handlerName);
            if (name.str() == handlerName) {
                logLine("return handler ref");
                return handler.getPath();
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in getHandlerRef:" + e.getMessage().str());
    }
    return cim::CIMObjectPath();
}

cim::CIMObjectPath CIMOMOperation::getFilterRef(std::string filterName) {
    try {
        cim::Array<cim::CIMInstance> filters = _client.enumerateInstances(
            _interopNameSpace, CLASS_CIM_INDICATIONFILTER, true, true, false, false, cim::CIMPropertyList());
        for (const cim::CIMInstance& filter : filters) {
            cim::String name;
            filter.getProperty(filter.findProperty(PROP_CIM_NAME)).getValue().get(name);
            logLine("Name = " + name.str() + "Filter Name = " + filterName);
            if (name.str() == filterName) {
                logLine("returning filter ref");
                return filter.getPath();
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in getFilterRef:" + e.getMessage().str());
    }
    return cim::CIMObjectPath();
}

cim::CIMObjectPath CIMOMOperation::getSubscriptionRef(std::string filterName, std::string handlerName) {
    try {
        cim::Array<cim::CIMInstance> subscriptions =
            _client.enumerateInstances(_interopNameSpace, CLASS_CIM_INDICATIONSUBSCRIPTION, true, true, false,
                                       false, cim::CIMPropertyList());
        // The references' text holds the names among their key values; containment is enough, so
        // a subscription made for a longer name that contains these ones matches as well.
        for (const cim::CIMInstance& subscription : subscriptions) {
            std::string filterText = subscription.getProperty(subscription.findProperty(PROP_CIM_FILTER))
                                         .getValue()
                                         .toString()
                                         .str();
            std::string handlerText = subscription.getProperty(subscription.findProperty(PROP_CIM_HANDLER))
                                          .getValue()
                                          .toString()
                                          .str();
            if (filterText.find(filterName) != std::string::npos &&
                handlerText.find(handlerName) != std::string::npos) {
                return subscription.getPath();
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in getSubscriptionRef:" + e.getMessage().str());
    }
    return cim::CIMObjectPath();
}

void CIMOMOperation::subscribeToAEN(std::string filterName, std::string handlerName) {
    if (connect() != 0) {
        logLine("subscribeToAEN: Connect failed ");
        return;
    }

    // What an earlier run left under these names goes first: the subscription, which refers to
    // the filter and the handler, before them.
    try {
        cim::CIMObjectPath subscriptionRef = getSubscriptionRef(filterName, handlerName);
        if (!isEmptyPath(subscriptionRef)) {
            logLine("Subscription already exists ");
            _client.deleteInstance(_interopNameSpace, subscriptionRef);
            logLine("Subscription deleted");
        }
    } catch (const cim::Exception& e) {
        logLine(" Exception in deleting existing subscription: " + e.getMessage().str());
    }
    try {
        cim::CIMObjectPath filterRef = getFilterRef(filterName);
        if (!isEmptyPath(filterRef)) {
            logLine("Filter already exists ");
            _client.deleteInstance(_interopNameSpace, filterRef);
            logLine("Filter deleted");
        }
    } catch (const cim::Exception& e) {
        logLine(" Exception in deleting existing filter: " + e.getMessage().str());
    }
    try {
        cim::CIMObjectPath handlerRef = getHandlerRef(handlerName);
        if (!isEmptyPath(handlerRef)) {
            logLine("Handler already exists ");
            _client.deleteInstance(_interopNameSpace, handlerRef);
            logLine("Handler deleted");
        }
    } catch (const cim::Exception& e) {
        logLine(" Exception in deleting existing Handler: " + e.getMessage().str());
    }

    // Each creation handles its own failure, so all three always run; the subscription is sent
    // with whatever the lookups find, an empty path for an object that is missing.
    cim::CIMInstance filter(CLASS_CIM_INDICATIONFILTER);
    createIndicationFilter(filter, filterName);
    cim::CIMInstance handler(CLASS_CIM_INDICATIONHANDLERCIMXML);
    createIndicationHandler(handler, handlerName);
    cim::CIMInstance subscription(CLASS_CIM_INDICATIONSUBSCRIPTION);
    cim::CIMObjectPath handlerRef = getHandlerRef(handlerName);
    cim::CIMObjectPath filterRef = getFilterRef(filterName);
    createIndicationSubscription(subscription, filterRef, handlerRef);

    disconnect();
}

void CIMOMOperation::unsubscribeFromAEN(std::string filterName, std::string handlerName) {
    // A failed connect needs no test: the lookups then fail and say so.
    connect();
    try {
        cim::CIMObjectPath filterRef = getFilterRef(filterName);
        cim::CIMObjectPath handlerRef = getHandlerRef(handlerName);
        cim::CIMObjectPath subscriptionRef = getSubscriptionRef(filterName, handlerName);
        // Only what the lookups found is deleted: an empty path would be refused by the server
        // and end the sequence, leaving a filter and handler whose subscription was already gone.
        if (!isEmptyPath(subscriptionRef)) _client.deleteInstance(_interopNameSpace, subscriptionRef);
        if (!isEmptyPath(filterRef)) _client.deleteInstance(_interopNameSpace, filterRef);
        if (!isEmptyPath(handlerRef)) _client.deleteInstance(_interopNameSpace, handlerRef);
    } catch (const cim::Exception& e) {
        logLine(" Exception in unsubscribeFromAEN: " + e.getMessage().str());
    }
    disconnect();
}
