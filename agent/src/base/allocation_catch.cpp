// The search phase of the unwinder, done ahead: each frame's exception table
// (the language-specific data the C++ compiler emits, Itanium ABI layout) is
// read for the instruction the frame is at. This file's functions are not
// noexcept and hold nothing to clean up, so their own frames carry no table.

#include "base/allocation_catch.h"

#include <unwind.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <typeinfo>

namespace telvoro {

// Named, not anonymous: this file may share a unity build with others.
namespace allocation_catch {

constexpr std::uint8_t kOmit = 0xff;
constexpr std::uint8_t kIndirect = 0x80;
constexpr std::uint8_t kPcRel = 0x10;

struct Reader {
    const std::uint8_t* at;
    bool ok = true;

    std::uint64_t uleb() {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = *at++;
            if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
            shift += 7;
        } while (byte & 0x80u);
        return value;
    }
    std::int64_t sleb() {
        std::int64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = *at++;
            if (shift < 64) value |= std::int64_t{byte & 0x7f} << shift;
            shift += 7;
        } while (byte & 0x80u);
        if (shift < 64 && (byte & 0x40u)) value |= -(std::int64_t{1} << shift);
        return value;
    }
    template <class T>
    T fixed() {
        T value;
        std::memcpy(&value, at, sizeof value);
        at += sizeof value;
        return value;
    }
    // A value in `encoding`; pc-relative and indirect ones are resolved.
    std::uintptr_t encoded(std::uint8_t encoding) {
        const std::uint8_t* field = at;
        std::uintptr_t value = 0;
        switch (encoding & 0x0f) {
        case 0x00: value = fixed<std::uintptr_t>(); break;
        case 0x01: value = static_cast<std::uintptr_t>(uleb()); break;
        case 0x02: value = fixed<std::uint16_t>(); break;
        case 0x03: value = fixed<std::uint32_t>(); break;
        case 0x04: value = static_cast<std::uintptr_t>(fixed<std::uint64_t>()); break;
        case 0x09: value = static_cast<std::uintptr_t>(sleb()); break;
        case 0x0a: value = static_cast<std::uintptr_t>(fixed<std::int16_t>()); break;
        case 0x0b: value = static_cast<std::uintptr_t>(fixed<std::int32_t>()); break;
        case 0x0c: value = static_cast<std::uintptr_t>(fixed<std::int64_t>()); break;
        default: ok = false; return 0;
        }
        // Null stays null (a handler of everything), as the unwinder reads it.
        if (value == 0) return 0;
        const std::uint8_t application = encoding & 0x70;
        if (application == kPcRel) value += reinterpret_cast<std::uintptr_t>(field);
        else if (application != 0) ok = false;
        if (ok && (encoding & kIndirect)) value = *reinterpret_cast<const std::uintptr_t*>(value);
        return value;
    }
};

std::size_t encoded_size(std::uint8_t encoding) {
    switch (encoding & 0x07) {
    case 0x00: return sizeof(std::uintptr_t);
    case 0x02: return 2;
    case 0x03: return 4;
    case 0x04: return 8;
    default: return 0;
    }
}

enum class Frame { PassesThrough, Caught, EndsTheProcess };

bool catches_bad_alloc(const std::type_info* type) {
    return type == nullptr || *type == typeid(std::bad_alloc) || *type == typeid(std::exception);
}

// What the frame at `ip` of the function starting at `start` does with a
// std::bad_alloc, by its exception table.
Frame judge(const std::uint8_t* table, std::uintptr_t start, std::uintptr_t ip) {
    Reader read{table};
    const std::uint8_t lp_encoding = *read.at++;
    if (lp_encoding != kOmit) (void)read.encoded(lp_encoding);
    const std::uint8_t type_encoding = *read.at++;
    const std::uint8_t* types = nullptr;
    if (type_encoding != kOmit) {
        const std::uint64_t offset = read.uleb();
        types = read.at + offset;
    }
    const std::uint8_t site_encoding = *read.at++;
    const std::uint64_t sites_length = read.uleb();
    const std::uint8_t* actions = read.at + sites_length;
    while (read.ok && read.at < actions) {
        const std::uintptr_t site = start + read.encoded(site_encoding);
        const std::uintptr_t length = read.encoded(site_encoding);
        const std::uintptr_t landing = read.encoded(site_encoding);
        const std::uint64_t action = read.uleb();
        if (!read.ok || ip < site) break;
        if (ip >= site + length) continue;
        if (landing == 0 || action == 0) return Frame::PassesThrough;
        // The clauses of the action chain, as the search would try them.
        Reader clause{actions + action - 1};
        while (true) {
            const std::int64_t filter = clause.sleb();
            const std::uint8_t* next_at = clause.at;
            const std::int64_t next = clause.sleb();
            if (filter > 0) {
                const std::size_t size = encoded_size(type_encoding);
                if (types == nullptr || size == 0) return Frame::EndsTheProcess;
                Reader entry{types - static_cast<std::size_t>(filter) * size};
                const auto* type = reinterpret_cast<const std::type_info*>(entry.encoded(type_encoding));
                if (!entry.ok) return Frame::EndsTheProcess;
                if (catches_bad_alloc(type)) return Frame::Caught;
            } else if (filter < 0) {
                return Frame::EndsTheProcess;  // a dynamic throw() list that names no such type
            }
            if (next == 0) return Frame::PassesThrough;
            clause.at = next_at + next;
        }
    }
    // Not in the table: the compiler asked for the process to end here.
    return Frame::EndsTheProcess;
}

struct Walk {
    bool decided = false;
    bool caught = false;
};

_Unwind_Reason_Code look_at(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<Walk*>(argument);
    const auto* table = static_cast<const std::uint8_t*>(_Unwind_GetLanguageSpecificData(context));
    if (table == nullptr) return _URC_NO_REASON;
    int before = 0;
    std::uintptr_t ip = _Unwind_GetIPInfo(context, &before);
    if (before == 0) --ip;
    const Frame frame = judge(table, _Unwind_GetRegionStart(context), ip);
    if (frame == Frame::PassesThrough) return _URC_NO_REASON;
    walk->decided = true;
    walk->caught = frame == Frame::Caught;
    return _URC_END_OF_STACK;
}

}  // namespace allocation_catch

bool bad_alloc_would_be_caught() {
    allocation_catch::Walk walk;
    _Unwind_Backtrace(allocation_catch::look_at, &walk);
    return walk.decided && walk.caught;
}

}  // namespace telvoro
