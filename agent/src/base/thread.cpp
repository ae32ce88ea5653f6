/*
 * Sets and reads the calling thread's name through pthreads, cutting it first to fit the kernel's
 * 16-byte buffer.
 */
#include "base/thread.h"

#include <pthread.h>

#include <array>

namespace telvoro {

std::string kernel_thread_name(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.size() <= kMaxThreadNameBytes) return std::string(name);
    // name[end] is the first byte dropped: with 14 ASCII bytes and then a two-byte character, end
    // goes from 15 to 14.
    std::size_t end = kMaxThreadNameBytes;
    // Step back over UTF-8 continuation bytes so a character is not split.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
    const std::string cut = kernel_thread_name(name);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    std::array<char, kMaxThreadNameBytes + 1> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
    return std::string(buffer.data());
}

}  // namespace telvoro
