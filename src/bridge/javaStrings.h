// SPDX-License-Identifier: Apache-2.0
// Java results built from native data, and the one place pending Java exceptions are dealt with.
// Use on the thread that owns env.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>
#include <vector>

// Describes (on the VM's standard error) and clears a pending Java exception; returns whether one
// was pending. The library raises none into Java, so every entry point calls this after a JNI call
// that can throw.
bool clearPendingException(JNIEnv* env);

// A new String[] holding names in order (length 0 for an empty list). Null, with no exception left
// pending, when a JNI call fails on the way. Names are UTF-8 from the server and are converted
// with toModifiedUtf8 first.
jobjectArray newStringArray(JNIEnv* env, const std::vector<std::string>& names);

// The JVM's "modified UTF-8" form of UTF-8 text, as NewStringUTF requires: a character outside the
// BMP becomes its surrogate pair (three bytes each), NUL becomes C0 80, and every byte that does
// not start a well-formed sequence becomes U+FFFD.
std::string toModifiedUtf8(std::string_view text);
