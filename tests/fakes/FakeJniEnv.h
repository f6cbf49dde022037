// SPDX-License-Identifier: Apache-2.0
// A stand-in for the JVM in C++ tests: a JNIEnv whose function table holds only the calls the
// library makes. Byte arrays have chosen contents; their elements are handed out as exact-size
// heap copies (so AddressSanitizer sees any access past the end, and a missing copy-back shows), or
// read and written by range.
// Every open and release is counted. The destructor fails the test when elements are still open,
// a Java exception is left pending, or a JNI call was made while one was pending.
// Calls may come from several threads; the scripted pluginCallback runs without the fake's lock.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeJniEnv {
  public:
    // The JNI calls that a test can make fail (null result and a pending exception).
    enum class Call { FindClass, NewObjectArray, NewStringUTF, SetObjectArrayElement, GetByteArrayElements };

    using PluginCallback = std::function<int(jbyteArray event)>;

    FakeJniEnv();
    ~FakeJniEnv();
    FakeJniEnv(const FakeJniEnv&) = delete;
    FakeJniEnv& operator=(const FakeJniEnv&) = delete;

    JNIEnv* env() { return &_holder.env; }

    jbyteArray newByteArray(std::vector<std::uint8_t> contents);
    // The Java side's contents (what copy-back has left there).
    std::vector<std::uint8_t> contents(jbyteArray array) const;

    // A receiver whose class has pluginCallback "([B)I" running callback, or no such method.
    jobject newReceiver(PluginCallback callback);
    jobject newReceiverWithoutCallback();

    // Makes the nth next call of that kind (1 = the next one) fail.
    void failCall(Call call, int nth = 1);
    // Throws a Java exception now (for a pluginCallback that throws).
    void throwException(const std::string& className);

    // A String[] made by the library, as native strings; throws std::logic_error for anything else.
    std::vector<std::string> strings(jobjectArray array) const;

    int opens() const;
    int releases() const;
    int openElements() const;
    // Local references made by the library (classes, strings, arrays) and not deleted.
    int liveLocalRefs() const;
    int callbacks() const;
    int exceptionsDescribed() const;
    bool exceptionPending() const;
    // JNI calls made while an exception was pending, by name.
    std::vector<std::string> callsWhilePending() const;

  private:
    struct Object;
    struct Holder {
        JNIEnv env;
        FakeJniEnv* self;
    };

    static FakeJniEnv& self(JNIEnv* env);
    Object* object(jobject ref) const;
    jobject add(std::unique_ptr<Object> object, bool localRef);
    bool shouldFail(Call call);
    void checkNotPending(const char* function);
    void raise(const std::string& className);
    // Whether [start, start + len) lies inside the byte array; raises when it does not.
    bool regionInside(const Object* array, jsize start, jsize len);

    static jclass JNICALL findClass(JNIEnv* env, const char* name);
    static jthrowable JNICALL exceptionOccurred(JNIEnv* env);
    static void JNICALL exceptionDescribe(JNIEnv* env);
    static void JNICALL exceptionClear(JNIEnv* env);
    static jboolean JNICALL exceptionCheck(JNIEnv* env);
    static void JNICALL deleteLocalRef(JNIEnv* env, jobject ref);
    static jclass JNICALL getObjectClass(JNIEnv* env, jobject obj);
    static jmethodID JNICALL getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig);
    static jint JNICALL callIntMethod(JNIEnv* env, jobject obj, jmethodID method, ...);
    static jint JNICALL callIntMethodV(JNIEnv* env, jobject obj, jmethodID method, va_list args);
    static jstring JNICALL newStringUTF(JNIEnv* env, const char* utf);
    static jsize JNICALL getArrayLength(JNIEnv* env, jarray array);
    static jobjectArray JNICALL newObjectArray(JNIEnv* env, jsize length, jclass cls, jobject init);
    static void JNICALL setObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value);
    static jbyte* JNICALL getByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy);
    static void JNICALL releaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems, jint mode);
    static void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, jbyte* buf);
    static void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf);

    JNINativeInterface_ _table{};
    Holder _holder{};
    mutable std::mutex _lock;
    std::vector<std::unique_ptr<Object>> _objects;
    std::vector<std::pair<Call, int>> _failures;
    bool _pending = false;
    std::string _pendingClass;
    std::vector<std::string> _callsWhilePending;
    int _opens = 0;
    int _releases = 0;
    int _callbacks = 0;
    int _described = 0;
};
