// SPDX-License-Identifier: Apache-2.0
// Input: one control byte, then the bytes of the Java array. Bit 0 of the control byte chooses the
// extended relay; bits 1 to 7 times 8 give the size of the classic relay's answer. The array goes
// into an exact-size heap block, so AddressSanitizer reports any access past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/commandRequest.h"

namespace {

struct AnsweringSession {
    bool methodEx = false;
    std::size_t answerSize = 0;

    void reinitClient(std::string, std::string, std::string, std::string) {}
    AENResult subscribeToAEN(std::string filter, std::string handler) { return check(filter, handler); }
    AENResult unsubscribeFromAEN(std::string filter, std::string handler) { return check(filter, handler); }
    bool getMethodEx() { return methodEx; }
    void processCmd(PravixCmd& cmd) {
        std::vector<U8> payload;
        cmd.getPData(payload);
        cmd.setReturnCode(static_cast<U32>(payload.size()));
        cmd.setPData(std::vector<U8>(answerSize, 0xA5));
    }
    // Writes the whole area it was promised, as a full answer would.
    void processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T*, DataArea& area) {
        *retCode = 1;
        const std::vector<U8> answer(area.size(), 0x5A);
        if (!answer.empty()) area.write(0, answer.data(), answer.size());
    }
    static AENResult check(const std::string& filter, const std::string& handler) {
        if (filter.size() > MAX_SUBSCRIPTION_NAME || filter != handler) __builtin_trap();
        return AEN_OK;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + OFF_DATA_AREA) return 0;
    AnsweringSession session;
    session.methodEx = (data[0] & 1) != 0;
    session.answerSize = static_cast<std::size_t>(data[0] >> 1) * 8;
    std::size_t length = size - 1;
    auto* array = new unsigned char[length];
    std::memcpy(array, data + 1, length);
    processCommandRequest(std::span<unsigned char>(array, length), session, [] { return std::string("10.0.0.9"); });
    delete[] array;
    return 0;
}
