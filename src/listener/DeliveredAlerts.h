// SPDX-License-Identifier: Apache-2.0
// Which alerts have already been handed on, by sender and sequence identifier, so that a host's
// repeat of an export whose answer it never saw is answered without handing the alert on twice.
// A CIM server that supports it gives each indication to one listener destination a sequence
// identifier (DSP1054): "SequenceContext", a text that changes whenever the server restarts or the
// destination is made anew, and "SequenceNumber", counted from 0 within a context (wrapping past
// the sint64 range) and kept the same when a delivery is retried. An alert without both is not
// tracked at all.
//
// A repeat is the same sender, context and number with the same content (a fingerprint of every
// property): a sender that starts its numbers again under the same context sends new alerts
// under old numbers, and those are new. Memory is bounded: per context the last few numbers, per
// sender the contexts used last, and the senders heard from last; what falls out is forgotten,
// so a very late repeat is handed on again (twice, never lost).
// All members may be called from any thread, concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cim/limits.h"
#include "cim/model/CIMInstance.h"

class DeliveredAlerts {
  public:
    struct Limits {
        std::size_t senders = cim::LISTENER_REPEAT_SENDERS;
        std::size_t contextsPerSender = cim::LISTENER_REPEAT_CONTEXTS_PER_SENDER;
        std::size_t numbersPerContext = cim::LISTENER_REPEAT_NUMBERS_PER_CONTEXT;
    };

    struct Identifier {
        std::string context;
        std::int64_t number = 0;
        std::uint64_t fingerprint = 0;
        bool operator==(const Identifier&) const = default;
    };

    // One alert being handed on: a fresh one makes its repeats wait until it is settled. Settled
    // by handedOn(), or, when destroyed without it, as not handed on (a later repeat is fresh).
    class Claim {
      public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();
        // True when the alert was handed on before: it is not to be handed on again.
        bool repeat() const { return _repeat; }
        // The alert of a fresh claim has reached the console.
        void handedOn();

      private:
        friend class DeliveredAlerts;
        Claim(DeliveredAlerts* owner, std::string sender, Identifier id, bool repeat);

        DeliveredAlerts* _owner;
        std::string _sender;
        Identifier _id;
        bool _repeat;
        bool _settled = false;
    };

    DeliveredAlerts();
    explicit DeliveredAlerts(Limits limits);

    // Whether the alert from sender (its address) with this identifier was handed on already.
    // While another thread hands on the same alert, waits until that one is settled.
    Claim claim(const std::string& sender, const Identifier& id);

    // The alert's sequence identifier: "SequenceContext" a non-empty string of at most
    // MAX_CONTEXT_BYTES, "SequenceNumber" an integer (sint64 on the wire; any integer type is
    // taken). Nothing when either is missing, null or of another type.
    static std::optional<Identifier> identifierOf(const cim::CIMInstance& indication);

    // A longer context is not tracked: it bounds what one sender can make the listener keep.
    static constexpr std::size_t MAX_CONTEXT_BYTES = cim::MAX_LISTENER_SEQUENCE_CONTEXT_BYTES;

  private:
    struct Delivered {
        std::int64_t number;
        std::uint64_t fingerprint;
    };
    struct Context {
        std::string text;
        std::deque<Delivered> recent;  // oldest first
    };
    struct Sender {
        std::string address;
        std::list<Context> contexts;  // used last first
    };
    struct InFlight {
        std::string sender;
        Identifier id;
    };

    void settle(const std::string& sender, const Identifier& id, bool handedOn);
    bool deliveredLocked(const std::string& sender, const Identifier& id);
    void recordLocked(const std::string& sender, const Identifier& id);

    const Limits _limits;
    std::mutex _mutex;
    std::condition_variable _settled;
    std::list<Sender> _senders;  // heard from last first
    std::vector<InFlight> _inFlight;
};
