// Flat byte strings for the messages of the ranks: values appended as their bytes, and read back
// in the same order, a message that is too short or too long being an error.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dislocorr {

class byte_writer {
  public:
    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put_text(std::string_view text) {
        put(static_cast<std::uint64_t>(text.size()));
        bytes_.append(text);
    }
    std::size_t size() const { return bytes_.size(); }
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

class byte_reader {
  public:
    explicit byte_reader(std::string_view bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }
    std::string get_text() { return std::string(take(get<std::uint64_t>())); }
    // The next size bytes, read in place.
    std::string_view take(std::size_t size) {
        if (size > bytes_.size()) throw std::runtime_error("rank message cut short");
        const std::string_view part = bytes_.substr(0, size);
        bytes_.remove_prefix(size);
        return part;
    }
    std::size_t remaining() const { return bytes_.size(); }
    void expect_end() const {
        if (!bytes_.empty()) throw std::runtime_error("rank message longer than its contents");
    }

  private:
    std::string_view bytes_;
};

// Several messages in one (the tasks dealt to a rank at once, the results or pieces a rank sends
// together): each entry as its length, then its bytes, so that one message costs the ranks one
// send and one receive whatever it holds.
inline void append_entry(std::string& batch, std::string_view entry) {
    const std::uint64_t size = entry.size();
    batch.append(reinterpret_cast<const char*>(&size), sizeof size);
    batch.append(entry);
}

inline std::vector<std::string_view> batch_entries(std::string_view batch) {
    byte_reader in(batch);
    std::vector<std::string_view> entries;
    while (in.remaining() > 0) entries.push_back(in.take(in.get<std::uint64_t>()));
    return entries;
}

}  // namespace dislocorr
