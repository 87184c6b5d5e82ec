#pragma once

// A first-in first-out queue in one block: elements go in at the back and leave from the front.
// The block doubles only when it is full, so a queue that keeps about the same length allocates
// nothing once it has grown to it, and its elements lie side by side. A place is first written
// when an element goes there, not when the block is made: a block that grew is paid for as the
// elements come, as a list of small blocks would be.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

template <class T>
class Ring {
    // Moving the elements into a larger block cannot fail half-way.
    static_assert(std::is_nothrow_move_constructible_v<T>);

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
    Ring(const Ring& other) : Ring() {
        for (const T& value : other) push_back(value);
    }
    // The queue moved from is left empty.
    Ring(Ring&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    Ring& operator=(Ring other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Ring() {
        clear();
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The element i places behind the front.
    T& operator[](std::size_t i) { return *place(i); }
    const T& operator[](std::size_t i) const { return *place(i); }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void push_back(T value) {
        if (size_ == capacity_) grow();
        std::construct_at(place(size_), std::move(value));
        ++size_;
    }

    void pop_front() {
        std::destroy_at(place(0));
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }

    // Empties the queue and keeps the block.
    void clear() {
        while (!empty()) pop_front();
        head_ = 0;
    }

private:
    static constexpr std::size_t first_capacity = 4;

    T* place(std::size_t i) const { return slots_ + ((head_ + i) & (capacity_ - 1)); }

    // Twice the room, the elements moved to its start in order.
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? first_capacity : 2 * capacity_;
        T* larger = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) {
            std::construct_at(larger + i, std::move(*place(i)));
            std::destroy_at(place(i));
        }
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = larger;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;        // room for capacity_ elements, of which size_ are made
    std::size_t capacity_ = 0;  // 0 or a power of two, so that a place is found with a mask
    std::size_t head_ = 0;      // place of the front element
    std::size_t size_ = 0;
};

}  // namespace corvane
