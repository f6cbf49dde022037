// Alert subscriptions: the indication filter, handler and subscription on the server, created,
// found again by name, and deleted. The lookups and creations run on the connection that
// subscribeToAEN or unsubscribeFromAEN opened.
#include <sys/socket.h>

#include <string>

#include "cim/Exception.h"
#include "cim/System.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"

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

struct LookupLines {
    const char* lookedFor;  // follows the instance's name on each "Name = " line
    const char* found;
    const char* failure;
};

// The first instance of className whose "Name" equals name byte for byte, or the empty path.
// An instance without a readable "Name" fails the whole lookup.
cim::CIMObjectPath findByName(cim::CIMClient& client, const cim::String& nameSpace,
                              const cim::CIMName& className, const std::string& name,
                              const LookupLines& lines) {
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
    }
    return cim::CIMObjectPath();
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
    return findByName(_client, _interopNameSpace, CLASS_CIM_INDICATIONHANDLERCIMXML, handlerName,
                      {"Handler Name = ", "return handler ref", "Exception in getHandlerRef:"});
}

cim::CIMObjectPath CIMOMOperation::getFilterRef(std::string filterName) {
    return findByName(_client, _interopNameSpace, CLASS_CIM_INDICATIONFILTER, filterName,
                      {"Filter Name = ", "returning filter ref", "Exception in getFilterRef:"});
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
