// Java results built from native data, and the one place pending Java exceptions are dealt with.
// Use on the thread that owns env.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

// Describes (on the VM's standard error) and clears a pending Java exception; returns whether one
// was pending. The library raises none into Java, so every entry point calls this after a JNI call
// that can throw.
bool clearPendingException(JNIEnv* env);

// A new String[] holding names in order (length 0 for an empty list). Null, with no exception left
// pending, when a JNI call fails on the way.
jobjectArray newStringArray(JNIEnv* env, const std::vector<std::string>& names);
