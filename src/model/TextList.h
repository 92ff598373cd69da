/*
 * Packs texts end to end in one string and records where each one ends, so a text starts where the
 * one before it stops. push_back extends both members together, operator[] cuts a view out of the
 * block, and an iterator is a list pointer plus an index that reads through operator[]. Views
 * point into the block, so a later push_back, reserve or clear can leave them dangling; an
 * iterator survives growth, as it looks the text up afresh on each read.
 */
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ravok {

// An append-only list of short texts kept in one block of characters.
// The settings list holds 14,401 rows of about 45 characters: one block and
// one offset table instead of 14,401 separate allocations.
class TextList {
  public:
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(const TextList* list, std::size_t index) : list_(list), index_(index) {}
        std::string_view operator*() const { return (*list_)[index_]; }
        std::string_view operator[](difference_type n) const {
            return (*list_)[index_ + static_cast<std::size_t>(n)];
        }
        const_iterator& operator++() { return ++index_, *this; }
        const_iterator operator++(int) { return {list_, index_++}; }
        const_iterator& operator--() { return --index_, *this; }
        const_iterator operator--(int) { return {list_, index_--}; }
        const_iterator& operator+=(difference_type n) {
            // The sum is done signed so that a negative n steps back; operator-= relies on this by
            // passing -n.
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        // Compares positions only, so both iterators must come from the same list.
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.index_ == b.index_;
        }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
            return a.index_ <=> b.index_;
        }

      private:
        const TextList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    TextList() = default;
    TextList(std::initializer_list<std::string_view> texts) {
        for (std::string_view text : texts) push_back(text);
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }

    std::string_view operator[](std::size_t index) const {
        // With "ab", "" and "cde" the ends are 2, 2 and 5: text 1 is empty, and text 2 starts at 2
        // and is 3 long. The index must be below size(), as nothing checks it.
        const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(chars_).substr(begin, ends_[index] - begin);
    }

    void push_back(std::string_view text) {
        chars_.append(text);
        // The end is taken after the append. It is stored in 32 bits, so the whole block must stay
        // below 4 GiB.
        ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
    }

    void reserve(std::size_t count, std::size_t characters) {
        ends_.reserve(count);
        chars_.reserve(characters);
    }

    void clear() {
        chars_.clear();
        ends_.clear();
    }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    std::vector<std::string> ToStrings() const { return {begin(), end()}; }

    // The characters alone would not do: {"ab", "c"} and {"a", "bc"} both hold "abc", but their
    // ends are 2, 3 and 1, 3.
    friend bool operator==(const TextList& a, const TextList& b) {
        return a.ends_ == b.ends_ && a.chars_ == b.chars_;
    }

  private:
    std::string chars_;
    std::vector<std::uint32_t> ends_;
};

}  // namespace ravok
