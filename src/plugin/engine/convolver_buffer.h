#pragma once

#include "plugin/engine/spectra_heap.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace fftconvolver
{
/** Owner of one zero-initialised array, aligned to kAlignment bytes (enough for every
    vector width the spectrum kernels use and for FFTW's in-place-of-plan execution).
    Arrays of SpectraHeap::kMinimumBytes or more live in the SpectraHeap (on large pages
    where the system gives them), smaller ones on the ordinary heap.
    resize allocates (and throws std::bad_alloc); clear, swap and element access do not. */
template <typename T>
class Buffer
{
public:
    static constexpr std::size_t kAlignment = 64;
    static_assert (SpectraHeap::kAlignment >= kAlignment);

    Buffer() = default;
    explicit Buffer (std::size_t count) { resize (count); }
    virtual ~Buffer() { deallocate(); }

    Buffer (const Buffer&) = delete;
    Buffer& operator= (const Buffer&) = delete;

    /** Every resize, also to the same count, leaves the contents zero; count 0 holds no memory. */
    void resize (std::size_t count)
    {
        if (count != elementCount)
        {
            deallocate();
            if (count > 0)
            {
                const std::size_t bytes = count * sizeof (T);
                elements = static_cast<T*> (bytes >= SpectraHeap::kMinimumBytes
                                                ? SpectraHeap::instance().allocate (bytes)
                                                : ::operator new (bytes, std::align_val_t { kAlignment }));
                elementCount = count;
            }
        }
        clear();
    }

    void clear() noexcept
    {
        if (elementCount > 0)
            std::memset (static_cast<void*> (elements), 0, elementCount * sizeof (T));
    }

    /** Exchanges the arrays of two buffers (pointer and count); nothing is copied. */
    void swap (Buffer& other) noexcept
    {
        std::swap (elements, other.elements);
        std::swap (elementCount, other.elementCount);
    }

    std::size_t size() const noexcept { return elementCount; }
    T* data() noexcept { return elements; }
    const T* data() const noexcept { return elements; }
    T& operator[] (std::size_t index) noexcept { return elements[index]; }
    const T& operator[] (std::size_t index) const noexcept { return elements[index]; }

private:
    void deallocate() noexcept
    {
        if (elements != nullptr)
        {
            const std::size_t bytes = elementCount * sizeof (T);
            if (bytes >= SpectraHeap::kMinimumBytes)
                SpectraHeap::instance().deallocate (static_cast<void*> (elements), bytes);
            else
                ::operator delete (static_cast<void*> (elements), std::align_val_t { kAlignment });
        }
        elements = nullptr;
        elementCount = 0;
    }

    T* elements = nullptr;       // the array, kAlignment-aligned
    std::size_t elementCount = 0; // number of elements
};

/** One complex spectrum in split form: real and imaginary parts in separate arrays. */
struct SplitSpectrum
{
    explicit SplitSpectrum (std::size_t count) : size (count), re (count), im (count) {}

    void clear() noexcept
    {
        re.clear();
        im.clear();
    }

    std::size_t size;  // number of bins
    Buffer<float> re;  // real parts
    Buffer<float> im;  // imaginary parts
};
} // namespace fftconvolver
