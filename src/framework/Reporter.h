#pragma once
// Third base of the check module: the logger channel of a local resolve.
#include <cstdint>

namespace ModuleExtensions {

class CReporter {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;

    // Opens a channel with the logger library; -1 when no logger is loaded.
    int Open(const wchar_t* name, const wchar_t* identifier);
    // Reports (channel, a, b) when a logger is loaded.
    void Report(int a, int b);

    int Channel() const { return channel_; }

protected:
    CReporter() = default;
    ~CReporter() = default;

private:
    std::int32_t channel_ = -1;
};

}  // namespace ModuleExtensions
