#pragma once

// A first-in first-out queue in one block: elements go in at the back and leave from the front.
// The block doubles only when it is full, so a queue that keeps about the same length allocates
// nothing once it has grown to it, and its elements lie side by side.

#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

template <class T>
class Ring {
public:
    class const_iterator {
    public:
        const_iterator(const Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
        const T& operator*() const { return (*ring_)[i_]; }
        const T* operator->() const { return &(*ring_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& other) const = default;

    private:
        const Ring* ring_;
        std::size_t i_;  // from the front
    };

    Ring() = default;
    Ring(const Ring&) = default;
    Ring& operator=(const Ring&) = default;
    // The queue moved from is left empty.
    Ring(Ring&& other) noexcept
        : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
    Ring& operator=(Ring&& other) noexcept {
        slots_ = std::move(other.slots_);
        head_ = std::exchange(other.head_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The element i places behind the front.
    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        (*this)[size_] = std::move(value);
        ++size_;
    }

    // What the front element owned is freed with it.
    void pop_front() {
        front() = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }

    // Empties the queue and keeps the block.
    void clear() {
        while (!empty()) pop_front();
        head_ = 0;
    }

private:
    static constexpr std::size_t first_size = 4;

    // Twice the room (a power of two, so that a place is found with a mask), the elements moved
    // to its start in order.
    void grow() {
        std::vector<T> larger(slots_.empty() ? first_size : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move((*this)[i]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_;  // size 0 or a power of two
    std::size_t head_ = 0;  // place of the front element
    std::size_t size_ = 0;
};

}  // namespace corvane
