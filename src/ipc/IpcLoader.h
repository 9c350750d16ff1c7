#pragma once
// Loads and verifies the IPC library and hands out its client object.

namespace ipc {

class IpcClient;

class IpcLoader {
public:
    IpcLoader() = default;
    ~IpcLoader() = default;
    IpcLoader(const IpcLoader&) = delete;
    IpcLoader& operator=(const IpcLoader&) = delete;
};

}  // namespace ipc
