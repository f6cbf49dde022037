// SPDX-License-Identifier: Apache-2.0
// The native methods of class plugins.CIMPlugin, as the JVM looks them up.
#pragma once

#include <jni.h>

extern "C" {

JNIEXPORT jint JNICALL Java_plugins_CIMPlugin_authenticateUser(JNIEnv* env, jobject obj,
                                                               jbyteArray cmdBuffer);
JNIEXPORT jint JNICALL Java_plugins_CIMPlugin_checkHeartBeat(JNIEnv* env, jobject obj, jbyteArray cmdBuffer);
JNIEXPORT jobjectArray JNICALL Java_plugins_CIMPlugin_getControllerNames(JNIEnv* env, jobject obj);
JNIEXPORT jobjectArray JNICALL Java_plugins_CIMPlugin_discoverCIMOMs(JNIEnv* env, jobject obj);
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_processPXPassthroughCommand(JNIEnv* env, jobject obj,
                                                                          jbyteArray cmdBuffer);
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_startIndicationListener(JNIEnv* env, jobject obj);
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_stopIndicationListener(JNIEnv* env, jobject obj);
JNIEXPORT jboolean JNICALL Java_plugins_CIMPlugin_initCIMPlugin(JNIEnv* env, jobject obj);
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_startCallbackThread(JNIEnv* env, jobject obj,
                                                                  jbyteArray eventArray);
JNIEXPORT void JNICALL Java_plugins_CIMPlugin_stopCallbackThread(JNIEnv* env, jclass cls);

}  // extern "C"
