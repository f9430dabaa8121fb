// Image<T>: height x width x channels, row-major and contiguous, with value
// semantics. Box is a half-open row/column range (a slice of a picture).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"

namespace velkin::raster {

struct Box {
    int r0 = 0, c0 = 0, r1 = 0, c1 = 0;  // rows [r0, r1), columns [c0, c1)

    int height() const { return r1 - r0; }
    int width() const { return c1 - c0; }
    bool empty() const { return r1 <= r0 || c1 <= c0; }
    long long area() const { return empty() ? 0 : (long long)height() * width(); }
    bool contains(int r, int c) const { return r >= r0 && r < r1 && c >= c0 && c < c1; }
    // This box grown by m on every side, cut to [0, h) x [0, w).
    Box grown(int m, int h, int w) const {
        return Box{std::max(0, r0 - m), std::max(0, c0 - m), std::min(h, r1 + m), std::min(w, c1 + m)};
    }
    Box intersect(const Box& o) const {
        return Box{std::max(r0, o.r0), std::max(c0, o.c0), std::min(r1, o.r1), std::min(c1, o.c1)};
    }
    friend bool operator==(const Box&, const Box&) = default;
};

// The tag of the constructor that leaves the values unset, for a picture
// whose every value is written before it is read.
struct Unfilled {};
inline constexpr Unfilled unfilled{};

// std::allocator whose value-initialisation of a new element is a default
// one: a vector of plain numbers then leaves fresh storage as it is, and
// the constructors below zero it themselves when they must.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new ((void*)p) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};

template <class T>
class Image {
public:
    using value_type = T;
    using Storage = std::vector<T, DefaultInitAllocator<T>>;

    Image() = default;
    Image(int height, int width, int channels = 1, T fill = T{})
        : h_(height), w_(width), ch_(channels) {
        if (height < 0 || width < 0 || channels < 1)
            throw core::ValueError("negative image dimensions");
        static_assert(std::is_trivially_copyable_v<T>);
        data_.resize(checked_size(height, width, channels));
        this->fill(fill);
    }
    // The values left unset (see Unfilled).
    Image(int height, int width, int channels, Unfilled) : h_(height), w_(width), ch_(channels) {
        if (height < 0 || width < 0 || channels < 1)
            throw core::ValueError("negative image dimensions");
        static_assert(std::is_trivially_copyable_v<T>);
        data_.resize(checked_size(height, width, channels));
    }

    Image(const Image& o) : h_(o.h_), w_(o.w_), ch_(o.ch_) {
        data_.resize(o.data_.size());
        copy_from(o);
    }
    Image& operator=(const Image& o) {
        if (this == &o) return *this;
        if (data_.size() != o.data_.size()) {
            Storage fresh;
            fresh.resize(o.data_.size());
            data_.swap(fresh);
        }
        h_ = o.h_;
        w_ = o.w_;
        ch_ = o.ch_;
        copy_from(o);
        return *this;
    }
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    int height() const { return h_; }
    int width() const { return w_; }
    int channels() const { return ch_; }
    std::size_t size() const { return data_.size(); }
    std::size_t pixels() const { return (std::size_t)h_ * (std::size_t)w_; }
    bool empty() const { return data_.empty(); }
    Box box() const { return Box{0, 0, h_, w_}; }

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    T* row(int r) { return data_.data() + (std::size_t)r * w_ * ch_; }
    const T* row(int r) const { return data_.data() + (std::size_t)r * w_ * ch_; }

    T& operator()(int r, int c, int k = 0) { return data_[((std::size_t)r * w_ + c) * ch_ + k]; }
    const T& operator()(int r, int c, int k = 0) const { return data_[((std::size_t)r * w_ + c) * ch_ + k]; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    // Large pictures are set side by side (core::parallel_stores). A fill
    // of zero bytes (the usual one) is one memset per block rather than a
    // store per value.
    void fill(T v) {
        T* p = data_.data();
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        const bool zero = std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; });
        core::parallel_stores(data_.size(), sizeof(T), [&](std::size_t i0, std::size_t i1) {
            if (zero) std::memset((void*)(p + i0), 0, (i1 - i0) * sizeof(T));
            else std::fill(p + i0, p + i1, v);
        });
    }
    Storage& vec() { return data_; }
    const Storage& vec() const { return data_; }

    // A copy of the box (all channels).
    Image crop(const Box& b) const {
        Image out(b.height(), b.width(), ch_, unfilled);
        for (int r = 0; r < b.height(); ++r) {
            const T* src = row(b.r0 + r) + (std::size_t)b.c0 * ch_;
            std::copy(src, src + (std::size_t)b.width() * ch_, out.row(r));
        }
        return out;
    }

    friend bool operator==(const Image& a, const Image& b) {
        return a.h_ == b.h_ && a.w_ == b.w_ && a.ch_ == b.ch_ && a.data_ == b.data_;
    }

    static std::size_t checked_size(int h, int w, int ch) {
        unsigned __int128 n = (unsigned __int128)h * (unsigned __int128)w * (unsigned __int128)ch;
        if (n * sizeof(T) > (unsigned __int128)(std::size_t(1) << 46))
            throw core::MemoryError("picture of " + std::to_string(w) + " x " + std::to_string(h) +
                                    " pixels does not fit in memory");
        return (std::size_t)n;
    }

private:
    void copy_from(const Image& o) {
        const T* src = o.data_.data();
        T* dst = data_.data();
        core::parallel_stores(data_.size(), sizeof(T), [&](std::size_t i0, std::size_t i1) {
            std::memcpy((void*)(dst + i0), (const void*)(src + i0), (i1 - i0) * sizeof(T));
        });
    }

    int h_ = 0, w_ = 0, ch_ = 1;
    Storage data_;
};

using Mask = Image<std::uint8_t>;   // one-bit rasters, 0 or 1
using ImageF = Image<float>;
using ImageD = Image<double>;
using ImageI = Image<std::int32_t>;

}  // namespace velkin::raster
