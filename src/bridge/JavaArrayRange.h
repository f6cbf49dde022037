// SPDX-License-Identifier: Apache-2.0
// A Java byte[] reached by range: GetByteArrayRegion and SetByteArrayRegion copy the bytes asked
// for straight between the array and a buffer of the caller's, so no copy of the whole array is
// held (GetByteArrayElements would hand out one). No critical section is entered, so a call into
// the VM or the network may come between any two ranges. Use on the thread that owns env.
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "bridge/cimJni.h"
#include "bridge/javaStrings.h"
#include "session/dataArea.h"

// The bytes of array from base on, size() of them, as a data area. The caller has checked that
// the array holds base + size bytes, and every range it asks for lies inside them.
class JavaArrayRange final : public DataArea {
  public:
    JavaArrayRange(JNIEnv* env, jbyteArray array, std::size_t base, std::size_t size)
        : _env(env), _array(array), _base(base), _size(size) {}

    std::size_t size() const override { return _size; }
    U8* memory() const override { return nullptr; }
    void read(std::size_t offset, U8* dest, std::size_t n) const override {
        if (n == 0) return;
        _env->GetByteArrayRegion(_array, static_cast<jsize>(_base + offset), static_cast<jsize>(n),
                                 reinterpret_cast<jbyte*>(dest));
        // exception thrown: ArrayIndexOutOfBoundsException (a range outside the array: none here)
        if (clearPendingException(_env)) std::memset(dest, 0, n);
    }
    void write(std::size_t offset, const U8* src, std::size_t n) override {
        if (n == 0) return;
        _env->SetByteArrayRegion(_array, static_cast<jsize>(_base + offset), static_cast<jsize>(n),
                                 reinterpret_cast<const jbyte*>(src));
        // exception thrown: ArrayIndexOutOfBoundsException (a range outside the array: none here)
        clearPendingException(_env);
    }

  private:
    JNIEnv* _env;
    jbyteArray _array;
    std::size_t _base;
    std::size_t _size;
};

// The 596-byte header of a command request array (CIMJNICmdParam), read in on construction and
// written back whole when the guard goes out of scope, on every path, as a release with mode 0
// would. The array must hold at least the header.
class JavaRequestHeader {
  public:
    JavaRequestHeader(JNIEnv* env, jbyteArray array) : _env(env), _array(array) {
        JavaArrayRange(env, array, 0, _bytes.size()).read(0, _bytes.data(), _bytes.size());
    }
    ~JavaRequestHeader() { JavaArrayRange(_env, _array, 0, _bytes.size()).write(0, _bytes.data(), _bytes.size()); }
    JavaRequestHeader(const JavaRequestHeader&) = delete;
    JavaRequestHeader& operator=(const JavaRequestHeader&) = delete;

    std::span<unsigned char> bytes() { return _bytes; }

  private:
    JNIEnv* _env;
    jbyteArray _array;
    std::array<unsigned char, OFF_DATA_AREA> _bytes{};
};
