// Scratch that each thread keeps for itself, made at its first use and destroyed when the thread
// ends. A thread_local object with a destructor registers that destructor at its first use, and
// when memory is short the registration ends the whole process; here the registration is a
// thread-specific key, whose failure is std::bad_alloc like any other shortage of memory.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace dislocorr {

// The calling thread's T. Tag tells apart scratch of the same type kept for different uses.
template <typename T, typename Tag = T>
T& thread_scratch() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        if (::pthread_key_create(&made, [](void* scratch) { delete static_cast<T*>(scratch); }) !=
            0) {
            throw std::bad_alloc();
        }
        return made;
    }();
    thread_local T* mine = nullptr;  // trivially destructible: nothing to register
    if (mine != nullptr) return *mine;
    auto made = std::make_unique<T>();
    if (::pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    mine = made.release();
    return *mine;
}

}  // namespace dislocorr
