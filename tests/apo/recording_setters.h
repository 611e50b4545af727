/*
 * Keeps one process-wide list of call strings behind a mutex, filled by add and emptied by take,
 * and formats array arguments for it.
 */
#pragma once

// A setter table that records every call as "name(arguments)" instead of reaching a core.
#include <mutex>
#include <string>
#include <vector>

#include "apo/core_setters.h"

namespace zet::test {

class setter_log {
  public:
    static void add(std::string call) {
        std::lock_guard<std::mutex> hold(lock());
        calls().push_back(std::move(call));
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> hold(lock());
        std::vector<std::string> out;
        out.swap(calls());
        return out;
    }

  private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // The returned reference carries no guard of its own, so callers hold lock() while they use
    // it, as add and take do.
    static std::vector<std::string>& calls() {
        static std::vector<std::string> c;
        return c;
    }
};

inline std::string join_values(std::uint32_t count, const std::int32_t* values) {
    if (values == nullptr) return "null";
    std::string out;
    // The values {1, -2, 3} become "1:-2:3"; a count of zero leaves the string empty, unlike a
    // null pointer.
    for (std::uint32_t i = 0; i < count; ++i) out += (i ? ":" : "") + std::to_string(values[i]);
    return out;
}
inline std::string join_values(std::uint32_t count, const std::uint32_t* values) {
    return join_values(count, reinterpret_cast<const std::int32_t*>(values));
}

const CoreSetters& recording_setters();

}  // namespace zet::test
