// SPDX-License-Identifier: Apache-2.0
#include "bridge/javaStrings.h"

#include <initializer_list>

bool clearPendingException(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

namespace {

void appendThreeByte(std::string& out, unsigned int codeUnit) {
    out += static_cast<char>(0xE0 | (codeUnit >> 12));
    out += static_cast<char>(0x80 | ((codeUnit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codeUnit & 0x3F));
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return 0;
    }
    unsigned char second = byte(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
        return 0;
    }
    return length;
}

// Drops the local references that are not null; call with no exception pending.
void deleteLocalRefs(JNIEnv* env, std::initializer_list<jobject> refs) {
    for (jobject ref : refs) {
        if (ref != nullptr) env->DeleteLocalRef(ref);
    }
}

}  // namespace

std::string toModifiedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned char lead = static_cast<unsigned char>(text[0]);
        if (lead == 0) {
            out += "\xC0\x80";
            text.remove_prefix(1);
            continue;
        }
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            text.remove_prefix(1);
            continue;
        }
        std::size_t length = sequenceLength(text);
        if (length == 0) {
            appendThreeByte(out, 0xFFFD);
            text.remove_prefix(1);
        } else if (length < 4) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        } else {
            unsigned int codePoint = ((lead & 0x07u) << 18) | ((text[1] & 0x3Fu) << 12) |
                                     ((text[2] & 0x3Fu) << 6) | (text[3] & 0x3Fu);
            codePoint -= 0x10000;
            appendThreeByte(out, 0xD800 + (codePoint >> 10));
            appendThreeByte(out, 0xDC00 + (codePoint & 0x3FF));
            text.remove_prefix(4);
        }
    }
    return out;
}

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
        jstring element = env->NewStringUTF(toModifiedUtf8(names[i]).c_str());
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
