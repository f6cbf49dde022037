// SPDX-License-Identifier: Apache-2.0
// The extended relay: the command record and the data it points to travel as one base64 image in
// the string parameter of "InvokeCommandEx"; the answer image comes back the same way and is
// written into the record and the caller's data area.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>

#include "cim/Exception.h"
#include "codec/b64.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"
#include "session/relayImage.h"

using namespace cim;

namespace {

void logAllocationFailure(std::size_t size) {
    logText("Failed to allocate memory of size " + std::to_string(size) + "\n");
}

constexpr U8 CMDTYPE_PASSTHRU = 6;
constexpr U8 PASSTHRU_LAST = 3;

const char* const NULL_PASSTHRU_MESSAGES[] = {
    "NULL SCSI PASSTHRU passed in for ",
    "NULL SMP PASSTHRU passed in for ",
    "NULL STP PASSTHRU passed in for ",
    "NULL DCMD INPUT passed in for ",
};

// The base64 text of bytes fed in pieces, read one after the other as one text: each piece's
// whole groups straight from where it lies, and a group that spans two pieces through a 3-byte
// carry. dest has room for the text of all the bytes (b64_encode's size for them).
class PieceEncoder {
  public:
    PieceEncoder(char* dest, std::size_t destLen) : _out(dest), _end(dest + destLen) {}
    void feed(const U8* p, std::size_t n) {
        while (_carried != 0 && _carried < 3 && n != 0) {
            _carry[_carried++] = *p++;
            --n;
        }
        if (_carried == 3) {
            put(_carry, 3);
            _carried = 0;
        }
        const std::size_t whole = n - n % 3;
        if (whole != 0) put(p, whole);
        for (std::size_t k = whole; k < n; ++k) _carry[_carried++] = p[k];
    }
    void finish() {
        if (_carried != 0) put(_carry, _carried);
        _carried = 0;
    }

  private:
    void put(const U8* p, std::size_t n) { _out += b64_encode(p, n, _out, static_cast<std::size_t>(_end - _out)); }
    U8 _carry[3];
    std::size_t _carried = 0;
    char* _out;
    char* const _end;
};

// Writes the base64 text of the request image (the record's header, then the body's ranges of
// the area) to dest: straight from the area's bytes when they are in memory, else through a
// buffer of DATA_AREA_CHUNK bytes, read a chunk at a time.
void encodeRequest(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, const RequestImageBody& body, char* dest,
                   std::size_t destLen) {
    PieceEncoder encoder(dest, destLen);
    encoder.feed(reinterpret_cast<const U8*>(&rec), PX_LIB_CMD_HEADER_SIZE);
    const U8* bytes = area.memory();
    std::array<U8, DATA_AREA_CHUNK> chunk;
    for (std::size_t i = 0; i < body.count; ++i) {
        const AreaRange& range = body.range[i];
        if (bytes != nullptr) {
            encoder.feed(bytes + range.offset, range.size);
            continue;
        }
        for (std::size_t done = 0; done < range.size;) {
            const std::size_t step = std::min(chunk.size(), range.size - done);
            area.read(range.offset + done, chunk.data(), step);
            encoder.feed(chunk.data(), step);
            done += step;
        }
    }
    encoder.finish();
}

// The request's image, as ranges of the data area after the record's header, and the length of
// its base64 text; false after writing why. No image is built: the text is encoded from the
// record and the area straight into the request.
bool requestBody(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, bool noData, RequestImageBody& body,
                 std::size_t& textLength) {
    if (rec.cmdType == CMDTYPE_PASSTHRU) {
        if (rec.cmd <= PASSTHRU_LAST && noData) {
            logLine(NULL_PASSTHRU_MESSAGES[rec.cmd]);
            return false;
        }
        if (rec.cmd > PASSTHRU_LAST) logLine("Unknown Passthru cmd " + std::to_string(rec.cmd));
    }
    U32 imageSize = 0;
    const RequestImageStatus sized = requestImageSize(rec, area, imageSize);
    if (sized == RequestImageStatus::DoesNotFit) {
        logLine("Command data does not fit in the request buffer");
        return false;
    }
    // An unknown pass-through has no image: its size stays 0, which the encoder refuses.
    body = sized == RequestImageStatus::Ok ? requestImageBody(rec, area, imageSize) : RequestImageBody{};
    textLength = b64_encode(nullptr, imageSize, nullptr, 0);
    if (textLength == 0) {
        logText("Base64 encoding failed\n");
        return false;
    }
    return true;
}

// Decodes the answer text (none: an empty one) and writes the image into the record and the data
// area; a text without a complete group leaves both as they are without a word. The image is
// decoded where the text lies when the text's room holds it (the decoder writes each byte only after
// reading the characters it comes from): a large answer then needs no buffer of its own.
void writeBackAnswerText(std::string* answerText, PX_LIB_CMD_PARAM_T& rec, DataArea& area, std::size_t room) {
    std::string none;
    std::string& text = answerText != nullptr ? *answerText : none;
    const std::size_t bound = b64_decode(text.data(), text.size(), nullptr, 0);
    if (bound == 0) {
        logText("Base64 decoding failed\n");
        return;
    }
    std::unique_ptr<U8[]> own;
    U8* answer = reinterpret_cast<U8*>(text.data());
    if (bound > text.size()) {
        own.reset(new (std::nothrow) U8[bound]);
        if (!own) {
            logAllocationFailure(bound);
            return;
        }
        answer = own.get();
    }
    const std::size_t answerSize = b64_decode(text.data(), text.size(), answer, bound);
    if (answerSize == 0) return;
    switch (writeBackAnswer(answer, answerSize, rec, area, room)) {
        case WriteBackStatus::Written:
            break;
        case WriteBackStatus::UnknownPassthru:
            logLine("Unknown Passthru cmd " + std::to_string(rec.cmd));
            break;
        case WriteBackStatus::Truncated:
            logLine("Command answer is shorter than its own lengths");
            break;
        case WriteBackStatus::TooLong:
            logLine("Command answer does not fit in the caller's buffer");
            break;
    }
}

}  // namespace

CIMObjectPath CIMOMOperation::getPravixCmdServiceRefEx(Uint32 ctrlId) {
    switch (ctrlId & 0xFF000000u) {
        case 0x00000000u:
            return _pxCmdServRef;
        case 0x01000000u:
            return _pxuvCmdServRef;
        case 0x02000000u:
            return _pxuv2CmdServRef;
        case 0x04000000u:
            return _pxuv3CmdServRef;
        default:
            return CIMObjectPath();
    }
}

// Nothing is read or written outside the record, the dataAreaSize bytes at plcpt->pData, the image
// or the decoded answer: a request whose lengths reach past the data area is refused before
// anything is allocated or sent, and an answer that is shorter than its own lengths, or whose body
// reaches past the bytes the request occupied (requestExtent), is refused before anything is
// written.
void CIMOMOperation::processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt,
                                  std::size_t dataAreaSize) {
    MemoryDataArea area(plcpt != nullptr ? static_cast<U8*>(plcpt->pData) : nullptr, dataAreaSize);
    relayCmdEx(retCode, plcpt, area, plcpt != nullptr && plcpt->pData == nullptr);
}

void CIMOMOperation::processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area) {
    relayCmdEx(retCode, plcpt, area, false);
}

void CIMOMOperation::relayCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area, bool noData) {
    if (retCode == nullptr || plcpt == nullptr) {
        logLine("processCmdEx: no command record or status word given");
        return;
    }
    if (connect() != 0) {
        logLine("processCmdEx: Connect failed ");
        return;
    }
    // Every path of the relay ends at the one disconnect below.
    auto relay = [&] {
        const CIMObjectPath serviceRef = getPravixCmdServiceRefEx(plcpt->ctrlId);
        if (serviceRef.identical(CIMObjectPath())) {
            logLine("No matching PravixCommandService reference found");
            return;
        }
        RequestImageBody body;
        std::size_t textLength = 0;
        if (!requestBody(*plcpt, area, noData, body, textLength)) return;
        // The answer fills what the request occupied, never the caller's bytes beyond it.
        const std::size_t answerRoom = requestExtent(*plcpt, area);

        // The text is encoded from the record and the data area straight into the request, so
        // neither an image nor a text buffer of the command's size is made.
        bool encoded = false;
        const CIMParamText cmdText{CMD_INPUT, textLength, [&](char* dest) {
                                       encodeRequest(*plcpt, area, body, dest, textLength);
                                       encoded = true;
                                   }};
        Array<CIMParamValue> outParams;
        try {
            CIMValue returnValue;
            try {
                returnValue = _client.invokeMethod(_qorNameSpace, serviceRef,
                                                   METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX,
                                                   Array<CIMParamValue>(), cmdText, outParams);
            } catch (const std::bad_alloc&) {
                // The request, text and all, could not be had: nothing was sent.
                if (encoded) throw;
                logAllocationFailure(textLength + 1);
                return;
            }
            // A missing return value counts as a failure, as any value but 0 does.
            Uint32 result = 1;
            if (!returnValue.isNull()) returnValue.get(result);
            if (result != 0) {
                logLine("InvokeMethod failed " + returnValue.toString().str());
                *retCode = 1;
                return;
            }
            try {
                Uint32 status = 0;
                // The answer text is used where the decoded answer holds it, not copied.
                std::string* answerText = nullptr;
                for (CIMParamValue& param : outParams) {
                    CIMValue& value = param.getValue();
                    if (String::equal(param.getParameterName(), RETURNCODE)) {
                        if (value.getType() == CIMTYPE_UINT32 && !value.isArray() && !value.isNull())
                            value.get(status);
                    } else if (String::equal(param.getParameterName(), CMD_INPUT)) {
                        if (String* text = value.getPointer<String>()) {
                            answerText = &text->str();
                        } else if (!value.isNull() || value.getType() != CIMTYPE_STRING || value.isArray()) {
                            // Not a string: the typed read throws, as for any other mismatch.
                            String other;
                            value.get(other);
                        }
                    }
                }
                // The status reaches the caller whatever becomes of the answer image; a command
                // that failed leaves the record and data area holding the request.
                *retCode = status;
                if (status == 0) writeBackAnswerText(answerText, *plcpt, area, answerRoom);
            } catch (const cim::Exception& e) {
                logLine(e.getMessage().str());
            }
        } catch (const cim::Exception& e) {
            logLine("processCmdEx: invokeMethod throws exception" + e.getMessage().str());
        }
    };
    try {
        relay();
    } catch (const cim::Exception& e) {
        logLine("Exception in processCmdEx: " + e.getMessage().str());
    }
    disconnect();
}
