// SPDX-License-Identifier: Apache-2.0
#include "FakeJniEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

struct FakeJniEnv::Object {
    enum class Kind { ByteArray, ObjectArray, String, Class, Receiver, Throwable } kind;
    std::vector<std::uint8_t> bytes;  // ByteArray: the Java side
    jbyte* elements = nullptr;        // ByteArray: the copy handed out, while open
    std::vector<jobject> items;       // ObjectArray
    std::string text;                 // String, Class name, Throwable class
    Object* classOf = nullptr;        // ObjectArray: element class; Class: its receiver
    PluginCallback callback;          // Receiver
    bool hasCallback = false;         // Receiver
    bool localRef = false;            // made by the library and not yet deleted
};

namespace {
// The one method the fake knows; its id is this object's address.
char pluginCallbackMethod;
}  // namespace

FakeJniEnv::FakeJniEnv() {
    _table.FindClass = findClass;
    _table.ExceptionOccurred = exceptionOccurred;
    _table.ExceptionDescribe = exceptionDescribe;
    _table.ExceptionClear = exceptionClear;
    _table.ExceptionCheck = exceptionCheck;
    _table.DeleteLocalRef = deleteLocalRef;
    _table.GetObjectClass = getObjectClass;
    _table.GetMethodID = getMethodID;
    // The C++ JNIEnv's CallIntMethod goes through CallIntMethodV; C callers use the variadic entry.
    _table.CallIntMethod = callIntMethod;
    _table.CallIntMethodV = callIntMethodV;
    _table.NewStringUTF = newStringUTF;
    _table.GetArrayLength = getArrayLength;
    _table.NewObjectArray = newObjectArray;
    _table.SetObjectArrayElement = setObjectArrayElement;
    _table.GetByteArrayElements = getByteArrayElements;
    _table.ReleaseByteArrayElements = releaseByteArrayElements;
    _table.GetByteArrayRegion = getByteArrayRegion;
    _table.SetByteArrayRegion = setByteArrayRegion;
    _holder.env.functions = &_table;
    _holder.self = this;
}

FakeJniEnv::~FakeJniEnv() {
    std::lock_guard<std::mutex> lock(_lock);
    EXPECT_EQ(_opens, _releases) << "byte array elements still open";
    EXPECT_FALSE(_pending) << "Java exception left pending: " << _pendingClass;
    for (const std::string& call : _callsWhilePending)
        ADD_FAILURE() << call << " called while an exception was pending";
    for (auto& object : _objects) delete[] object->elements;
}

FakeJniEnv& FakeJniEnv::self(JNIEnv* env) {
    return *reinterpret_cast<Holder*>(env)->self;
}

FakeJniEnv::Object* FakeJniEnv::object(jobject ref) const {
    auto* found = reinterpret_cast<Object*>(ref);
    for (const auto& object : _objects) {
        if (object.get() == found) return found;
    }
    throw std::logic_error("not an object of this FakeJniEnv");
}

jobject FakeJniEnv::add(std::unique_ptr<Object> object, bool localRef) {
    object->localRef = localRef;
    _objects.push_back(std::move(object));
    return reinterpret_cast<jobject>(_objects.back().get());
}

bool FakeJniEnv::shouldFail(Call call) {
    for (auto it = _failures.begin(); it != _failures.end(); ++it) {
        if (it->first == call && --it->second == 0) {
            _failures.erase(it);
            return true;
        }
    }
    return false;
}

void FakeJniEnv::checkNotPending(const char* function) {
    if (_pending) _callsWhilePending.emplace_back(function);
}

void FakeJniEnv::raise(const std::string& className) {
    _pending = true;
    _pendingClass = className;
}

jbyteArray FakeJniEnv::newByteArray(std::vector<std::uint8_t> contents) {
    std::lock_guard<std::mutex> lock(_lock);
    auto array = std::make_unique<Object>();
    array->kind = Object::Kind::ByteArray;
    array->bytes = std::move(contents);
    return static_cast<jbyteArray>(add(std::move(array), false));
}

std::vector<std::uint8_t> FakeJniEnv::contents(jbyteArray array) const {
    std::lock_guard<std::mutex> lock(_lock);
    return object(array)->bytes;
}

jobject FakeJniEnv::newReceiver(PluginCallback callback) {
    std::lock_guard<std::mutex> lock(_lock);
    auto receiver = std::make_unique<Object>();
    receiver->kind = Object::Kind::Receiver;
    receiver->callback = std::move(callback);
    receiver->hasCallback = true;
    return add(std::move(receiver), false);
}

jobject FakeJniEnv::newReceiverWithoutCallback() {
    std::lock_guard<std::mutex> lock(_lock);
    auto receiver = std::make_unique<Object>();
    receiver->kind = Object::Kind::Receiver;
    return add(std::move(receiver), false);
}

void FakeJniEnv::failCall(Call call, int nth) {
    std::lock_guard<std::mutex> lock(_lock);
    _failures.emplace_back(call, nth);
}

void FakeJniEnv::throwException(const std::string& className) {
    std::lock_guard<std::mutex> lock(_lock);
    raise(className);
}

std::vector<std::string> FakeJniEnv::strings(jobjectArray array) const {
    std::lock_guard<std::mutex> lock(_lock);
    Object* found = object(array);
    if (found->kind != Object::Kind::ObjectArray || found->classOf == nullptr ||
        found->classOf->text != "java/lang/String") {
        throw std::logic_error("not a String[]");
    }
    std::vector<std::string> out;
    for (jobject item : found->items) {
        if (item == nullptr) throw std::logic_error("String[] with a null element");
        out.push_back(object(item)->text);
    }
    return out;
}

int FakeJniEnv::opens() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _opens;
}

int FakeJniEnv::releases() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _releases;
}

int FakeJniEnv::openElements() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _opens - _releases;
}

int FakeJniEnv::liveLocalRefs() const {
    std::lock_guard<std::mutex> lock(_lock);
    return static_cast<int>(
        std::count_if(_objects.begin(), _objects.end(), [](const auto& object) { return object->localRef; }));
}

int FakeJniEnv::callbacks() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _callbacks;
}

int FakeJniEnv::exceptionsDescribed() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _described;
}

bool FakeJniEnv::exceptionPending() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _pending;
}

std::vector<std::string> FakeJniEnv::callsWhilePending() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _callsWhilePending;
}

jclass JNICALL FakeJniEnv::findClass(JNIEnv* env, const char* name) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("FindClass");
    if (fake.shouldFail(Call::FindClass)) {
        fake.raise("java/lang/NoClassDefFoundError");
        return nullptr;
    }
    auto cls = std::make_unique<Object>();
    cls->kind = Object::Kind::Class;
    cls->text = name;
    return static_cast<jclass>(fake.add(std::move(cls), true));
}

jthrowable JNICALL FakeJniEnv::exceptionOccurred(JNIEnv* env) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    if (!fake._pending) return nullptr;
    auto throwable = std::make_unique<Object>();
    throwable->kind = Object::Kind::Throwable;
    throwable->text = fake._pendingClass;
    return static_cast<jthrowable>(fake.add(std::move(throwable), true));
}

void JNICALL FakeJniEnv::exceptionDescribe(JNIEnv* env) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    if (fake._pending) ++fake._described;
}

void JNICALL FakeJniEnv::exceptionClear(JNIEnv* env) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake._pending = false;
    fake._pendingClass.clear();
}

jboolean JNICALL FakeJniEnv::exceptionCheck(JNIEnv* env) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    return fake._pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL FakeJniEnv::deleteLocalRef(JNIEnv* env, jobject ref) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("DeleteLocalRef");
    Object* found = fake.object(ref);
    EXPECT_TRUE(found->localRef) << "DeleteLocalRef of a reference the library does not own";
    found->localRef = false;
}

jclass JNICALL FakeJniEnv::getObjectClass(JNIEnv* env, jobject obj) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("GetObjectClass");
    auto cls = std::make_unique<Object>();
    cls->kind = Object::Kind::Class;
    cls->text = "plugins/CIMPlugin";
    cls->classOf = fake.object(obj);
    return static_cast<jclass>(fake.add(std::move(cls), true));
}

jmethodID JNICALL FakeJniEnv::getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("GetMethodID");
    Object* receiver = fake.object(cls)->classOf;
    if (receiver != nullptr && receiver->hasCallback && std::strcmp(name, "pluginCallback") == 0 &&
        std::strcmp(sig, "([B)I") == 0) {
        return reinterpret_cast<jmethodID>(&pluginCallbackMethod);
    }
    fake.raise("java/lang/NoSuchMethodError");
    return nullptr;
}

jint JNICALL FakeJniEnv::callIntMethod(JNIEnv* env, jobject obj, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    jint result = callIntMethodV(env, obj, method, args);
    va_end(args);
    return result;
}

jint JNICALL FakeJniEnv::callIntMethodV(JNIEnv* env, jobject obj, jmethodID method, va_list args) {
    FakeJniEnv& fake = self(env);
    jbyteArray event = va_arg(args, jbyteArray);
    PluginCallback callback;
    {
        std::lock_guard<std::mutex> lock(fake._lock);
        fake.checkNotPending("CallIntMethod");
        EXPECT_EQ(method, reinterpret_cast<jmethodID>(&pluginCallbackMethod));
        EXPECT_EQ(fake._opens, fake._releases) << "pluginCallback called with the array still open";
        callback = fake.object(obj)->callback;
        ++fake._callbacks;
    }
    return callback ? callback(event) : 0;
}

jstring JNICALL FakeJniEnv::newStringUTF(JNIEnv* env, const char* utf) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("NewStringUTF");
    if (fake.shouldFail(Call::NewStringUTF)) {
        fake.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    auto text = std::make_unique<Object>();
    text->kind = Object::Kind::String;
    text->text = utf;
    return static_cast<jstring>(fake.add(std::move(text), true));
}

jsize JNICALL FakeJniEnv::getArrayLength(JNIEnv* env, jarray array) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("GetArrayLength");
    Object* found = fake.object(array);
    return static_cast<jsize>(found->kind == Object::Kind::ByteArray ? found->bytes.size()
                                                                     : found->items.size());
}

jobjectArray JNICALL FakeJniEnv::newObjectArray(JNIEnv* env, jsize length, jclass cls, jobject init) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("NewObjectArray");
    if (fake.shouldFail(Call::NewObjectArray)) {
        fake.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    auto array = std::make_unique<Object>();
    array->kind = Object::Kind::ObjectArray;
    array->items.assign(static_cast<std::size_t>(length), init);
    array->classOf = fake.object(cls);
    return static_cast<jobjectArray>(fake.add(std::move(array), true));
}

void JNICALL FakeJniEnv::setObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("SetObjectArrayElement");
    Object* found = fake.object(array);
    if (fake.shouldFail(Call::SetObjectArrayElement) || index < 0 ||
        static_cast<std::size_t>(index) >= found->items.size()) {
        fake.raise("java/lang/ArrayIndexOutOfBoundsException");
        return;
    }
    found->items[static_cast<std::size_t>(index)] = value;
}

jbyte* JNICALL FakeJniEnv::getByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("GetByteArrayElements");
    if (fake.shouldFail(Call::GetByteArrayElements)) {
        fake.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    Object* found = fake.object(array);
    EXPECT_EQ(found->elements, nullptr) << "elements of one array opened twice";
    // Exact size, so that AddressSanitizer reports the first byte past the end.
    found->elements = new jbyte[found->bytes.size()];
    if (!found->bytes.empty()) std::memcpy(found->elements, found->bytes.data(), found->bytes.size());
    ++fake._opens;
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return found->elements;
}

void JNICALL FakeJniEnv::releaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems, jint mode) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("ReleaseByteArrayElements");
    Object* found = fake.object(array);
    EXPECT_EQ(elems, found->elements) << "released elements that belong to another array";
    EXPECT_EQ(mode, 0) << "elements released with a mode other than 0";
    if (elems != found->elements) return;
    if ((mode == 0 || mode == JNI_COMMIT) && !found->bytes.empty())
        std::memcpy(found->bytes.data(), elems, found->bytes.size());
    if (mode != JNI_COMMIT) {
        delete[] found->elements;
        found->elements = nullptr;
        ++fake._releases;
    }
}

// As the VM does: a range outside the array raises ArrayIndexOutOfBoundsException and copies nothing.
bool FakeJniEnv::regionInside(const Object* array, jsize start, jsize len) {
    if (start >= 0 && len >= 0 && static_cast<std::size_t>(start) <= array->bytes.size() &&
        static_cast<std::size_t>(len) <= array->bytes.size() - static_cast<std::size_t>(start))
        return true;
    raise("java/lang/ArrayIndexOutOfBoundsException");
    return false;
}

void JNICALL FakeJniEnv::getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, jbyte* buf) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("GetByteArrayRegion");
    Object* found = fake.object(array);
    if (!fake.regionInside(found, start, len)) return;
    if (len != 0) std::memcpy(buf, found->bytes.data() + start, static_cast<std::size_t>(len));
}

void JNICALL FakeJniEnv::setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf) {
    FakeJniEnv& fake = self(env);
    std::lock_guard<std::mutex> lock(fake._lock);
    fake.checkNotPending("SetByteArrayRegion");
    Object* found = fake.object(array);
    if (!fake.regionInside(found, start, len)) return;
    if (len != 0) std::memcpy(found->bytes.data() + start, buf, static_cast<std::size_t>(len));
}
