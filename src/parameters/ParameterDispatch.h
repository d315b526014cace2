// Name dispatch shared by the typed parameter operations: tables of rows sorted at compile time and
// searched by bisection, and the case folding of the names that ignore letter case.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace dispatch {

// The key of a row: the first member of a pair, or the `name` member of a record.
template <typename R>
constexpr std::string_view KeyOf(const R& row) {
    if constexpr (requires { row.name; }) {
        return row.name;
    } else {
        return row.first;
    }
}

template <typename R, std::size_t N>
constexpr std::array<R, N> Sorted(std::array<R, N> rows) {
    std::sort(rows.begin(), rows.end(), [](const R& a, const R& b) { return KeyOf(a) < KeyOf(b); });
    return rows;
}

// For static_assert after Sorted: no name twice.
template <typename R, std::size_t N>
constexpr bool Unique(const std::array<R, N>& rows) {
    return std::adjacent_find(rows.begin(), rows.end(),
                              [](const R& a, const R& b) { return KeyOf(a) == KeyOf(b); }) == rows.end();
}

template <typename R, std::size_t N>
constexpr bool IsSorted(const std::array<R, N>& rows) {
    return std::is_sorted(rows.begin(), rows.end(),
                          [](const R& a, const R& b) { return KeyOf(a) < KeyOf(b); });
}

// A name table: the rows sorted by name for the bisection, checked for a name listed twice. Used to
// initialise a constexpr table, so a duplicate stops the build.
template <typename R, std::size_t N>
constexpr std::array<R, N> Table(std::array<R, N> rows) {
    rows = Sorted(rows);
    if (!Unique(rows)) throw "a parameter name is listed twice";
    return rows;
}

// The row with exactly this name, or null.
template <typename R, std::size_t N>
const R* Find(const std::array<R, N>& rows, std::string_view name) {
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const R& row, std::string_view wanted) { return KeyOf(row) < wanted; });
    return it != rows.end() && KeyOf(*it) == name ? &*it : nullptr;
}

// The caller's name folded to lower case for the names that ignore letter case. A name longer than the
// buffer matches none of them.
class FoldedName {
public:
    explicit FoldedName(const char* name) {
        if (name == nullptr) return;
        std::size_t n = 0;
        for (; name[n] != '\0'; ++n) {
            if (n == text_.size()) {
                length_ = 0;
                return;
            }
            unsigned char c = static_cast<unsigned char>(name[n]);
            text_[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        }
        length_ = n;
    }
    std::string_view View() const { return {text_.data(), length_}; }

private:
    std::array<char, 64> text_{};
    std::size_t length_ = 0;
};

}  // namespace dispatch
