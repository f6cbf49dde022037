// SPDX-License-Identifier: Apache-2.0
// The native methods of plugins.CIMPlugin. Each entry opens its arrays, checks them against the
// layout they must hold, copies out what it needs, calls the session, listener or discoverer, and
// writes back; arrays opened whole are released with mode 0 on every path, and the command
// request is read and written by range. No Java exception is raised, and
// none is left pending.
// Console threads may call at once. The entries that use the session (authenticateUser,
// getControllerNames, processPXPassthroughCommand) hold its call lock while they use it, so they
// are served one after the other, in the order they came; the others never wait for it.

#include "bridge/plugins_CIMPlugin.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/JavaArrayRange.h"
#include "bridge/JavaByteArray.h"
#include "bridge/cimJni.h"
#include "bridge/commandRequest.h"
#include "bridge/javaStrings.h"
#include "bridge/requestBuffer.h"
#include "discovery/CIMOMDiscoverer.h"
#include "handoff/eventHandoff.h"
#include "listener/KivoListener.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"

namespace {

// Nothing may unwind into the VM: a failure that escapes an entry (std::bad_alloc, say) ends here
// with one line and the entry's fallback result.
template <class Result, class Body>
Result lastResort(const char* entry, Result fallback, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        logLine(std::string(entry) + ": unexpected failure: " + e.what());
    } catch (...) {
        logLine(std::string(entry) + ": unexpected failure");
    }
    return fallback;
}

template <class Body>
void lastResort(const char* entry, Body body) {
    lastResort(entry, 0, [&] {
        body();
        return 0;
    });
}

bool refuseShort(const char* entry, std::size_t size, std::size_t needed, const char* layout) {
    if (size >= needed) return false;
    logLine(std::string(entry) + ": request buffer of " + std::to_string(size) +
            " bytes is shorter than the " + std::to_string(needed) + "-byte " + layout);
    return true;
}

// This machine's address as the session's server sees it, the second half of the subscription
// names; "" when it has none.
std::string localAddress() {
    return gCIMOMOpObj.localAddress();
}

}  // namespace

extern "C" {

/*
 * Class:     plugins_CIMPlugin
 * Method:    authenticateUser
 * Signature: ([B)I
 */
JNIEXPORT jint JNICALL Java_plugins_CIMPlugin_authenticateUser(JNIEnv* env, jobject, jbyteArray cmdBuffer) {
    return lastResort("authenticateUser", jint{3}, [&]() -> jint {
        CimomTexts texts;
        std::string hostName;
        {
            JavaByteArray request(env, cmdBuffer);
            if (refuseShort("authenticateUser", request.size(), sizeof(CimomInfoEx), "login block")) return 3;
            texts = readCimomInfo(request.bytes());
            hostName = readText(request.bytes(), OFF_HOST_NAME, sizeof(CimomInfoEx::hostName));
        }
        std::lock_guard session(gCIMOMOpObj.callLock());
        gCIMOMOpObj.initCIMOMOperation(texts.IpAddress, hostName, texts.port, texts.userName, texts.password);
        KivoListener::setSessionServer(texts.IpAddress);
        return gCIMOMOpObj.authenticate();
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    checkHeartBeat
 * Signature: ([B)I
 */
JNIEXPORT jint JNICALL Java_plugins_CIMPlugin_checkHeartBeat(JNIEnv* env, jobject, jbyteArray cmdBuffer) {
    return lastResort("checkHeartBeat", jint{0}, [&]() -> jint {
        { JavaByteArray request(env, cmdBuffer); }
        // Reads nothing of the session, so it answers while another thread's call holds it.
        return gCIMOMOpObj.checkHeartBeat();
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    getControllerNames
 * Signature: ()[Ljava/lang/String;
 */
JNIEXPORT jobjectArray JNICALL Java_plugins_CIMPlugin_getControllerNames(JNIEnv* env, jobject) {
    return lastResort("getControllerNames", jobjectArray{nullptr}, [&] {
        std::vector<std::string> controllerList;
        {
            std::lock_guard session(gCIMOMOpObj.callLock());
            gCIMOMOpObj.getControllerNames(controllerList);
        }
        return newStringArray(env, controllerList);
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    discoverCIMOMs
 * Signature: ()[Ljava/lang/String;
 */
JNIEXPORT jobjectArray JNICALL Java_plugins_CIMPlugin_discoverCIMOMs(JNIEnv* env, jobject) {
    return lastResort("discoverCIMOMs", jobjectArray{nullptr}, [&] {
        std::vector<std::string> cimomServerList;
        {
            CIMOMDiscoverer discoverer;
            discoverer.discoverCIMOM(cimomServerList);
        }
        return newStringArray(env, cimomServerList);
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    processPXPassthroughCommand
 * Signature: ([B)V
 */
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_processPXPassthroughCommand(JNIEnv* env, jobject,
                                                                          jbyteArray cmdBuffer) {
    lastResort("processPXPassthroughCommand", [&] {
        // The array is read and written by range, never copied whole: the extended relay encodes
        // its request from the data area a chunk at a time and writes the answer straight back,
        // so a large command costs its request text, not that and a copy of the array too.
        const std::size_t size = cmdBuffer != nullptr ? static_cast<std::size_t>(env->GetArrayLength(cmdBuffer)) : 0;
        if (refuseShort("processPXPassthroughCommand", size, sizeof(CIMJNICmdParam), "command header")) return;
        JavaRequestHeader header(env, cmdBuffer);
        JavaArrayRange dataArea(env, cmdBuffer, OFF_DATA_AREA, size - OFF_DATA_AREA);
        std::lock_guard session(gCIMOMOpObj.callLock());
        // The subscription names' local address and the operation share one connection, closed
        // before the call returns.
        CIMOMOperation::CallScope call(gCIMOMOpObj);
        processCommandRequest(header.bytes(), dataArea, gCIMOMOpObj, localAddress);
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    startIndicationListener
 * Signature: ()V
 */
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_startIndicationListener(JNIEnv*, jobject) {
    lastResort("startIndicationListener", [] { KivoListener::start(); });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    stopIndicationListener
 * Signature: ()V
 */
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_stopIndicationListener(JNIEnv*, jobject) {
    lastResort("stopIndicationListener", [] { KivoListener::stop(); });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    initCIMPlugin
 * Signature: ()Z
 */
JNIEXPORT jboolean JNICALL Java_plugins_CIMPlugin_initCIMPlugin(JNIEnv*, jobject) {
    return lastResort("initCIMPlugin", jboolean{JNI_FALSE},
                      [] { return initHandoff() ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    startCallbackThread
 * Signature: ([B)V
 */
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_startCallbackThread(JNIEnv* env, jobject obj,
                                                                  jbyteArray eventArray) {
    lastResort("startCallbackThread", [&] {
        jclass receiverClass = env->GetObjectClass(obj);
        jmethodID pluginCallback = env->GetMethodID(receiverClass, "pluginCallback", "([B)I");
        // exception thrown: NoSuchMethodError
        bool missing = clearPendingException(env) || pluginCallback == nullptr;
        env->DeleteLocalRef(receiverClass);
        if (missing) {
            logLine("Method ID is null");
            return;
        }
        if (eventArray == nullptr) {
            logLine("startCallbackThread: no event array");
            return;
        }
        DeliveryLoopEnd end = runDeliveryLoop(
            [&](const unsigned char* record) {
                // A record that cannot reach the array is not delivered: the host is told so.
                JavaByteArray event(env, eventArray);
                if (!event.isOpen()) return false;
                // A longer array keeps its bytes past the record.
                std::memcpy(event.bytes().data(), record, std::min(event.size(), JNI_PX_EVT_DETAILS_SIZE));
                return true;
            },
            [&] {
                env->CallIntMethod(obj, pluginCallback, eventArray);
                // exception thrown: whatever pluginCallback throws
                clearPendingException(env);
            });
        if (end == DeliveryLoopEnd::notReady) {
            logLine("startCallbackThread: not started: initCIMPlugin has not readied the hand-off");
        } else if (end == DeliveryLoopEnd::stoppedBeforeStart) {
            logLine("startCallbackThread: not started: stopCallbackThread was called before it");
        } else if (end == DeliveryLoopEnd::calledFromCallback) {
            logLine("startCallbackThread: not started: called from pluginCallback");
        }
    });
}

/*
 * Class:     plugins_CIMPlugin
 * Method:    stopCallbackThread
 * Signature: ()V
 */
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_stopCallbackThread(JNIEnv*, jclass) {
    lastResort("stopCallbackThread", [] { stopHandoff(); });
}

}  // extern "C"
