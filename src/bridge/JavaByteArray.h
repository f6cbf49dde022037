// SPDX-License-Identifier: Apache-2.0
// Scoped access to the elements of a Java byte[]: opened with GetByteArrayElements on construction
// and handed back with ReleaseByteArrayElements mode 0 (changes copied back, any copy freed) when
// the guard goes out of scope, on every path. Use on the thread that owns env.
#pragma once

#include <jni.h>

#include <cstddef>
#include <span>

#include "bridge/javaStrings.h"

class JavaByteArray {
  public:
    // A null array, or elements the VM cannot provide, leave the guard closed (isOpen() false)
    // with no Java exception pending.
    JavaByteArray(JNIEnv* env, jbyteArray array) : _env(env), _array(array) {
        if (array == nullptr) return;
        _elements = env->GetByteArrayElements(array, nullptr);
        // exception thrown: OutOfMemoryError
        if (_elements == nullptr) {
            clearPendingException(env);
            return;
        }
        _size = static_cast<std::size_t>(env->GetArrayLength(array));
    }
    ~JavaByteArray() {
        if (_elements != nullptr) _env->ReleaseByteArrayElements(_array, _elements, 0);
    }
    JavaByteArray(const JavaByteArray&) = delete;
    JavaByteArray& operator=(const JavaByteArray&) = delete;

    bool isOpen() const { return _elements != nullptr; }
    // The elements; empty when the guard is closed. Valid until the guard is destroyed.
    std::span<unsigned char> bytes() const { return {reinterpret_cast<unsigned char*>(_elements), _size}; }
    std::size_t size() const { return _size; }

  private:
    JNIEnv* _env;
    jbyteArray _array;
    jbyte* _elements = nullptr;
    std::size_t _size = 0;
};
