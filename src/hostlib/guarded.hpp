// The rule of the public calls: nothing leaves the library as an exception.
#pragma once

#include <exception>
#include <new>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "drhalo/host.hpp"
#include "sentences.hpp"

namespace drhalo {

// Runs `work`, which may throw only for want of memory or from the
// standard library, and gives its Result.
template <typename T, typename Work>
Result<T> guarded(Work&& work) {
    try {
        return work();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread ends; that is not an error
#endif
    } catch (const std::bad_alloc&) {
        return sentences::outOfMemory();
    } catch (const std::exception& failure) {
        return sentences::libraryFailed(failure.what());
    }
}

}  // namespace drhalo
