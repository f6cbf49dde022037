#include "bridge/javaStrings.h"

#include <initializer_list>

bool clearPendingException(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

namespace {

// Drops the local references that are not null; call with no exception pending.
void deleteLocalRefs(JNIEnv* env, std::initializer_list<jobject> refs) {
    for (jobject ref : refs) {
        if (ref != nullptr) env->DeleteLocalRef(ref);
    }
}

}  // namespace

// Each JNI call is followed by the exception check before anything else, so no call is made while
// an exception is pending; a failure drops what was built and gives null.
jobjectArray newStringArray(JNIEnv* env, const std::vector<std::string>& names) {
    jclass stringClass = env->FindClass("java/lang/String");
    // exception thrown: NoClassDefFoundError, OutOfMemoryError
    if (clearPendingException(env) || stringClass == nullptr) {
        deleteLocalRefs(env, {stringClass});
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(names.size()), stringClass, nullptr);
    // exception thrown: OutOfMemoryError, NegativeArraySizeException
    bool failed = clearPendingException(env) || array == nullptr;
    deleteLocalRefs(env, {stringClass});
    if (failed) {
        deleteLocalRefs(env, {array});
        return nullptr;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        jstring element = env->NewStringUTF(names[i].c_str());
        // exception thrown: OutOfMemoryError
        if (clearPendingException(env) || element == nullptr) {
            deleteLocalRefs(env, {element, array});
            return nullptr;
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
        // exception thrown: ArrayIndexOutOfBoundsException, ArrayStoreException
        failed = clearPendingException(env);
        deleteLocalRefs(env, {element});
        if (failed) {
            deleteLocalRefs(env, {array});
            return nullptr;
        }
    }
    return array;
}
