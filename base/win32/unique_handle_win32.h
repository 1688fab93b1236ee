#pragma once
// Move-only owners for Win32 handles. Each kind of handle has its own type,
// because each has its own closer and its own "no handle" value:
//   UniqueHandle      CloseHandle, empty is NULL (processes, threads, pipes, events)
//   UniqueFile        CloseHandle, empty is INVALID_HANDLE_VALUE (CreateFile)
//   UniqueFind        FindClose,   empty is INVALID_HANDLE_VALUE (FindFirstFile)
//   UniqueModule      FreeLibrary, empty is NULL (LoadLibrary)

#include <windows.h>

#include <utility>

namespace base {

template <typename Traits>
class UniqueResource {
  public:
    using Value = typename Traits::Value;

    UniqueResource() = default;
    explicit UniqueResource(Value value) : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Value get() const { return value_; }
    bool valid() const { return value_ != Traits::Empty(); }

    [[nodiscard]] Value release() { return std::exchange(value_, Traits::Empty()); }

    void reset(Value value = Traits::Empty()) {
        Value old = std::exchange(value_, value);
        if (old != Traits::Empty()) Traits::Close(old);
    }

    // For out-parameters: closes what is held and hands out the slot.
    Value* put() {
        reset();
        return &value_;
    }

  private:
    Value value_ = Traits::Empty();
};

struct HandleTraits {
    using Value = HANDLE;
    static Value Empty() { return nullptr; }
    static void Close(Value h) { ::CloseHandle(h); }
};

struct FileTraits {
    using Value = HANDLE;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Value h) { ::CloseHandle(h); }
};

struct FindTraits {
    using Value = HANDLE;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Value h) { ::FindClose(h); }
};

struct ModuleTraits {
    using Value = HMODULE;
    static Value Empty() { return nullptr; }
    static void Close(Value h) { ::FreeLibrary(h); }
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueFile = UniqueResource<FileTraits>;
using UniqueFind = UniqueResource<FindTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;

// Closes both handles that CreateProcess hands back.
struct UniqueProcess {
    UniqueHandle process;
    UniqueHandle thread;
};

}  // namespace base
