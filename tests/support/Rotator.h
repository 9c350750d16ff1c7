#pragma once
// Renames three paths in turn on a thread of its own, for races against
// whoever uses the first path: a -> spare, b -> a, spare -> b, each step
// retried until it goes through, so that both always end whole.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

#include "support/Thread.h"

namespace testsupport {

class Rotator {
public:
    Rotator(std::wstring a, std::wstring b, std::wstring spare)
        : a_(std::move(a)), b_(std::move(b)), spare_(std::move(spare)), thread_([this] { Run(); })
    {
    }
    ~Rotator() { Stop(); }
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    int rotations() const { return rotations_.load(); }
    int refusedRenames() const { return refused_.load(); }

private:
    void Run()
    {
        const std::wstring* steps[3][2] = {{&a_, &spare_}, {&b_, &a_}, {&spare_, &b_}};
        int step = 0;
        while (!stop_.load() || step != 0) {
            if (MoveFileExW(steps[step][0]->c_str(), steps[step][1]->c_str(), 0)) {
                step = (step + 1) % 3;
                if (step == 0)
                    rotations_.fetch_add(1);
            } else {
                refused_.fetch_add(1);
                Sleep(0);
            }
        }
    }

    std::wstring a_, b_, spare_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rotations_{0};
    std::atomic<int> refused_{0};
    testsupport::Thread thread_;
};

}  // namespace testsupport
