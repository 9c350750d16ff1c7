// Progress for the host: the generator thread that turns sparse real values
// into a steadily rising bar (its numbers are the run state's), the host's
// callback, and the reset between runs.
#include <cwchar>

#include "framework/CheckModule.h"
#include "sys/CrashHook.h"
#include "win/DiagnosticLog.h"

namespace {
// Calls of a host's callback on this thread: a destroy from inside one
// cannot wait for it.
thread_local int callbackDepth = 0;
}  // namespace

bool CCheckModule::CallProgressCallback(double* percent, const wchar_t* text, int textLength)
{
    const CorvidProgressCallback callback = progressCallback;
    if (callback == nullptr)
        return true;
    // Counted before the teardown is asked, so that a destroy either sees
    // this call or this call sees the destroy: the host's data behind the
    // callback may be gone once its destroy returned.
    hostCalls.fetch_add(1);
    if (TearingDown()) {
        hostCalls.fetch_sub(1);
        return false;
    }
    ++callbackDepth;
    const bool goOn = callback(progressUserData, percent, text, text ? textLength : 0);
    --callbackDepth;
    hostCalls.fetch_sub(1);
    // A cancel stays a cancel: a later true does not take it back.
    if (!goOn)
        run.SetAborted(true);
    return goOn;
}

void CCheckModule::ResetProgress()
{
    run.ResetProgress();
    // The generator ends when the epoch changes, which leaves a cancel of
    // the host's in place; it is waited for without the state's lock.
    EndProgressGenerator();
}

double CCheckModule::GetProgressPercent()
{
    return run.Displayed();
}

void CCheckModule::SetExpectedDuration(unsigned int milliseconds, bool noGeneration)
{
    run.SetExpectedDuration(milliseconds, noGeneration);
}

void CCheckModule::WaitForHostCalls()
{
    // A window thread that destroys the instance while it handles a message
    // the callback sent, or a destroy from inside a callback, waits for
    // nothing: the callback waits for it.
    if (InSendMessage() || callbackDepth > 0)
        return;
    constexpr DWORD kLimitMs = 2000;
    const DWORD start = GetTickCount();
    while (hostCalls.load() > 0 && GetTickCount() - start < kLimitMs)
        Sleep(1);
}

namespace {
// How long the end of a run waits for the generator's last call to the host.
constexpr DWORD kGeneratorEndLimitMs = 5000;
constexpr DWORD kGeneratorEndPollMs = 2;
}  // namespace

void CCheckModule::StopProgressThread()
{
    if (!progressThread)
        return;
    // The generator may be inside the host's callback, and the host may be
    // waiting for this thread: wait a while, never for good.
    DWORD waited = 0;
    while (progressThread->IsRunning() && waited < kGeneratorEndLimitMs) {
        Sleep(kGeneratorEndPollMs);
        waited += kGeneratorEndPollMs;
    }
    if (progressThread->IsRunning()) {
        // Told to end; its own hold keeps the object alive until it has.
        generatorEpoch.fetch_add(1);
        try {
            retiredThreads.push_back(std::move(progressThread));
        } catch (...) {
            // No room to set it aside: its thread object is given up rather
            // than waited for while it may be inside the host.
            win::LogDiagnostic(2, L"Module: a progress thread still in the host is given up for want of memory");
            static_cast<void>(progressThread.release());
        }
        return;
    }
    progressThread->Stop(1, INFINITE);
    progressThread.reset();
}

void CCheckModule::EndProgressGenerator()
{
    if (!progressThread)
        return;
    generatorEpoch.fetch_add(1);
    StopProgressThread();
}

bool CCheckModule::ReportProgress(double percent, const wchar_t* text)
{
    const int textLength = text ? static_cast<int>(wcslen(text)) : 0;
    if (!generateProgress) {
        double value = percent;
        CallProgressCallback(&value, textLength > 0 ? text : nullptr, textLength);
        return !IsAborted();
    }

    if (run.GenerationOff()) {
        // Generation off: only the final value reaches the host.
        if (percent == 100.0) {
            double value = percent;
            CallProgressCallback(&value, textLength > 0 ? text : nullptr, textLength);
            run.SetReportedDone();
        }
    } else {
        if (run.RestartsRun(percent))
            ResetProgress();
        if (!progressThread && percent < 100.0 && !TearingDown()) {
            try {
                progressThread = std::make_unique<WorkerThread>(&CCheckModule::ProgressGeneratorThreadProc,
                                                                static_cast<ThreadParam*>(this), sys::CrashHook(),
                                                                "CCheckModule::ProgressGeneratorThreadProc");
            } catch (...) {
                // No memory for the generator: the run goes on, its bar
                // shows the real values only.
                win::LogCaught(L"Module: starting the progress generator");
            }
            // The generator's hold, given back by its procedure.
            if (progressThread) {
                AddHold();
                if (!progressThread->Start())
                    DropHold();
            }
        }
        if (!run.RaiseReported(percent))
            return !IsAborted();  // values never go back
    }

    // Waits until the generator has shown 100 and ended.
    if (run.ReportedDone())
        StopProgressThread();
    return !IsAborted();
}

DWORD WINAPI CCheckModule::ProgressGeneratorThreadProc(void* parameter)
{
    auto* module = dynamic_cast<CCheckModule*>(static_cast<ThreadParam*>(parameter));
    if (module == nullptr)
        return 0;
    if (!module->IsAborted())
        module->RunProgressGenerator();
    // The last use of the object on this thread.
    module->DropHold();
    return 0;
}

bool CCheckModule::GeneratorCycle(bool& force, bool* done, std::uint32_t* pauseMs)
{
    double shown = 0.0;
    const bool report = run.GenerateCycle(force, &shown, done, pauseMs);
    // The host is called without the lock: its own calls never wait on it.
    if (report && !CallProgressCallback(&shown, nullptr, 0)) {
        run.ClearPercents();
        return false;
    }
    return true;
}

void CCheckModule::RunProgressGenerator()
{
    const LONG epoch = generatorEpoch.load();
    const auto current = [this, epoch] { return !IsAborted() && generatorEpoch.load() == epoch; };
    run.StartGenerator();
    bool force = false;
    while (current()) {
        bool done = false;
        std::uint32_t pause = 0;
        if (!GeneratorCycle(force, &done, &pause) || done)
            break;
        if (current())
            Sleep(pause);
    }
}
