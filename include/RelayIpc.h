/*
 * rly_ipc32.dll: request/reply messaging between the suite's programs over
 * named pipes. Usable from C and C++ (32-bit Windows).
 *
 * Exports (stdcall, undecorated names, looked up by name):
 *   CreateClientInstance()          -> client object, or null when out of memory
 *   DestroyClientInstance(client)   -> destroys a client (null is ignored)
 *   CreateServerInstance()          -> server object, or null when out of memory
 *   DestroyServerInstance(server)   -> stops and destroys a server (null is ignored)
 *   SendRequestEx(client, target, request, requestLength, reply, replySize, options)
 *                                   -> SendRequest with a connect limit and a
 *                                      cancel event (see below); optional:
 *                                      look it up by name and fall back to
 *                                      slot 1 when it is missing
 *
 * Objects are used through their tables of operations, by position, with
 * thiscall (the object in ECX, the arguments on the stack, callee cleans).
 *
 * ---------------------------------------------------------------------------
 * Client object (RelayClient)
 *   slot 0  DeletingDestructor(flags): destroys the object; with bit 0 of
 *           flags set it also frees the memory. DestroyClientInstance(c) is
 *           the same as slot 0 with flags 1; use one or the other, once.
 *   slot 1  SendRequest(target, request, requestLength, reply, replySize, waitMs)
 *           -> bool
 *
 * SendRequest sends one request and waits for its reply:
 *   target         where the server is (see "Targets" below).
 *   request        the request's bytes (UTF-8 text by convention, no
 *                  terminator needed); may be null only when requestLength is 0.
 *   requestLength  at most RLY_MAX_REQUEST_BYTES; a longer request is refused
 *                  here and never sent.
 *   reply          buffer for the reply, UTF-16 text.
 *   replySize      in: the buffer's size in bytes; out: the number of bytes of
 *                  reply written, always even.
 *   waitMs         -1 (any negative value): connecting is retried for up to
 *                  RLY_CONNECT_LIMIT_MS, then the reply is awaited for as long
 *                  as the server lives; a server that exits or drops the
 *                  connection ends the call at once with false.
 *                  0 or more: the whole call (connecting, sending, waiting for
 *                  the reply) is limited to that many milliseconds.
 *   A pipe that is busy or not there yet is retried with a short backoff
 *   within the limit.
 *
 * Result true: a reply arrived and *replySize bytes of it are in the buffer,
 * followed by a zero character. The reply and its terminator always fit in
 * the given size: a reply of n bytes is cut to min(n, (size rounded down to
 * even) - 2) bytes. When the reply was cut, GetLastError() is ERROR_MORE_DATA;
 * otherwise it is 0. A size below 2 receives nothing and reports 0.
 * Result false: no reply (GetLastError() tells why: ERROR_INVALID_PARAMETER,
 * ERROR_BAD_PATHNAME for a target that names no valid channel, ERROR_TIMEOUT,
 * ERROR_BROKEN_PIPE, ERROR_NO_DATA when the server declined to answer,
 * ERROR_CANCELLED when SendRequestEx's cancel event was signalled,
 * ERROR_INVALID_DATA for a malformed reply, ERROR_ACCESS_DENIED when the
 * server is not one the client trusts (see "Servers"; nothing was sent), or
 * the error of opening the pipe); *replySize is set to 0 and the buffer is
 * left as it was.
 *
 * SendRequestEx(client, target, request, requestLength, reply, replySize, options)
 *   The same request and result as slot 1, for a client of this library.
 *   options may be null (the same as SendRequest with -1); its fields:
 *   size         sizeof(RlyRequestOptions) as the caller knows it (at least
 *                8); fields beyond it take their defaults, so callers built
 *                against an older header keep working.
 *   waitMs       as SendRequest's waitMs: negative waits for the reply as
 *                long as the server lives, 0 or more limits the whole call.
 *   connectMs    limit on connecting; negative: RLY_CONNECT_LIMIT_MS.
 *                Never more than waitMs.
 *   cancelEvent  an event handle, or null. While the call connects, sends or
 *                waits for the reply, signalling the event from any thread
 *                ends it within a few milliseconds (at most about 100 ms
 *                while connecting) with false and ERROR_CANCELLED; the
 *                caller still owns the event and resets it. An event already
 *                signalled ends the call before anything is sent.
 *   A cancelled call has its pipe I/O cancelled and completed on the calling
 *   thread before it returns: nothing of it outlives the call.
 *
 * Concurrency: one client may be used by several threads at once. Every
 * SendRequest uses a connection of its own, so calls neither wait for each
 * other nor interleave; the client keeps the event and the buffers of
 * finished calls for later ones. The client must not be destroyed while a call runs.
 *
 * Targets (pipe names are compared ignoring case):
 *   ""  "127.0.0.1"  "localhost"  "::1"  "."  this computer's NetBIOS,
 *   DNS host or fully qualified DNS name
 *                           -> the suite's channel on this computer
 *   any other plain name    -> the channel of that name on this computer
 *   HOST\CHANNEL, \\HOST\CHANNEL, \\HOST\pipe\CHANNEL, \\HOST
 *                           -> the named channel (or the suite's) on HOST;
 *                              HOST may be any of the local names above,
 *                              ".\Name" is the local channel "Name"
 *   Only these explicit forms reach another computer. Host names may hold
 *   letters, digits, '-', '_' and '.' (not leading, no ".."); a channel name
 *   is a plain name: 1 to RLY_MAX_CHANNEL_CHARS characters, no '\', '/' or
 *   ':', no "..", not ".", no control characters. Anything else is refused
 *   (ERROR_BAD_PATHNAME). Other IPv6 literals are not supported.
 *
 * The suite's channel name is the value "ServiceChannelName" in section "ipc"
 * of the installation's install.cfg, found the way the suite's modules find
 * it: the first that exists of the host program's folder, this library's
 * folder, its parent and the folder above that, each + "install.cfg". When
 * that file has no value the name is RLY_DEFAULT_CHANNEL; when its value is
 * not a plain name there is no suite channel, and targets that need it are
 * refused. A target that names its channel needs no install.cfg. The file is
 * read once per process and again when it changed (looked at, at most, once
 * a second).
 *
 * Servers: before it sends, the client asks the system which process serves
 * the pipe and sends only to this process itself, to a server running as
 * LocalSystem (or whose pipe LocalSystem owns), or to the suite's agent: the
 * program file Vigilo.exe of the suite this library belongs to (two folders
 * above a library in suite\modules\common, else beside the library), carrying
 * a valid signature of a trusted publisher. Where the system cannot name the
 * server (before Vista), the pipe's owner must be LocalSystem, Administrators
 * or the calling user. A refusal goes to the suite's diagnostic log when the
 * crash handler's library is loaded in the process.
 *
 * ---------------------------------------------------------------------------
 * Server object (RelayServer)
 *   slot 0  DeletingDestructor(flags): stops the server (as Stop) and destroys
 *           the object; bit 0 of flags frees the memory.
 *           DestroyServerInstance(s) is slot 0 with flags 1.
 *   slot 1  Start(channel, handler, context, flags) -> bool
 *   slot 2  Stop()
 *   slot 3  IsRunning() -> bool
 *
 * Start serves \\.\pipe\CHANNEL; a null or empty channel means the suite's
 * channel name (found as above). The pipe is created with the first instance
 * flag, so Start fails (GetLastError() ERROR_ACCESS_DENIED or
 * ERROR_PIPE_BUSY) when any process already has a pipe of that name. It also
 * fails for a null handler or an invalid channel (ERROR_INVALID_PARAMETER),
 * or when already running (ERROR_ALREADY_INITIALIZED). Start makes all
 * RLY_SERVER_MAX_CONNECTIONS instances at once, with that as the pipe's
 * instance limit, and recycles them: nobody can add an instance later.
 * Access: SYSTEM and Administrators full access; the server's own user and
 * the interactive user read and write but not create instances (the owner's
 * implicit rights are cut to reading the descriptor); anonymous and network
 * logons are denied and remote clients rejected, unless flags hold
 * RLY_SERVER_ALLOW_REMOTE (then network logons of those same users may
 * connect).
 *
 * The handler is called once per request, on one of the server's handler
 * threads: up to RLY_SERVER_MAX_HANDLERS calls run at the same time, made as
 * the load asks and kept until Stop; further requests wait for a free one.
 * It receives the request's bytes and writes the reply text into reply,
 * whose capacity in characters is *replyChars on entry
 * (RLY_MAX_REPLY_BYTES / 2); it sets *replyChars to the number of characters
 * written and returns true. When it returns false, the client's SendRequest
 * returns false (ERROR_NO_DATA). A handler must not throw and should return
 * promptly once Stop is called.
 *
 * A client that sends anything but a well-formed request frame (garbage, a
 * frame over the limit, a frame cut short) is disconnected; the server goes
 * on serving everyone else. A connection that has not sent a whole request
 * within RLY_SERVER_REQUEST_LIMIT_MS of connecting, or within
 * RLY_SERVER_REPLY_LIMIT_MS of its last reply (time for a busy client to take
 * that reply), is closed; waiting connections cost no thread. At most
 * RLY_SERVER_MAX_CONNECTIONS connections are open at once; further clients
 * wait for a free instance.
 *
 * Stop closes every connection, waits for handlers in progress to return and
 * for the server's threads to end; the server can then be started again.
 *
 * ---------------------------------------------------------------------------
 * Wire format: the pipe is in message mode; each message is one frame, a
 * 16-byte header in little-endian order followed by the payload:
 *   uint32 magic    RLY_FRAME_MAGIC
 *   uint16 version  RLY_PROTOCOL_VERSION
 *   uint16 kind     RLY_FRAME_REQUEST (payload: request bytes),
 *                   RLY_FRAME_REPLY (payload: UTF-16LE text, even length),
 *                   RLY_FRAME_NO_REPLY (empty payload)
 *   uint32 length   payload bytes; equals the message size minus 16
 *   uint32 reserved 0
 * A connection carries requests and replies alternately, any number of them.
 */
#ifndef RELAY_IPC_H
#define RELAY_IPC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef bool RlyBool;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
typedef _Bool RlyBool;
#else
typedef unsigned char RlyBool; /* C89: one byte, as bool */
#endif

#if defined(_MSC_VER)
#define RLY_STDCALL __stdcall
#define RLY_THISCALL __thiscall
#else
#define RLY_STDCALL __attribute__((stdcall))
#define RLY_THISCALL __attribute__((thiscall))
#endif

#define RLY_DEFAULT_CHANNEL L"VigiloService"

enum {
    RLY_PROTOCOL_VERSION = 1,
    RLY_FRAME_MAGIC = 0x49594C52, /* "RLYI" */
    RLY_FRAME_REQUEST = 1,
    RLY_FRAME_REPLY = 2,
    RLY_FRAME_NO_REPLY = 3,
    RLY_FRAME_HEADER_BYTES = 16,
    RLY_MAX_REQUEST_BYTES = 65536,
    RLY_MAX_REPLY_BYTES = 65536,
    RLY_MAX_CHANNEL_CHARS = 256,
    RLY_CONNECT_LIMIT_MS = 5000,
    RLY_SERVER_MAX_CONNECTIONS = 64,
    RLY_SERVER_MAX_HANDLERS = 32,
    RLY_SERVER_REQUEST_LIMIT_MS = 1000,
    RLY_SERVER_REPLY_LIMIT_MS = 5000,
    RLY_SERVER_ALLOW_REMOTE = 1
};

/* Options of SendRequestEx; see above. */
typedef struct RlyRequestOptions {
    uint32_t size;
    int32_t waitMs;
    int32_t connectMs;
    void* cancelEvent;
} RlyRequestOptions;

/* Request handler of a server; see above. */
typedef RlyBool(RLY_STDCALL* RelayRequestHandler)(void* context, const char* request, uint32_t requestLength,
                                                   wchar_t* reply, uint32_t* replyChars);

#ifdef __cplusplus
}  // extern "C"

// Slot 0 is declared explicitly: a C++ virtual destructor would take two slots.
class IRelayClient {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual bool SendRequest(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
                             uint32_t* replySize, int32_t waitMs) = 0;

protected:
    ~IRelayClient() {}
};

class IRelayServer {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual bool Start(const wchar_t* channel, RelayRequestHandler handler, void* context, uint32_t flags) = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;

protected:
    ~IRelayServer() {}
};

typedef IRelayClient RelayClient;
typedef IRelayServer RelayServer;

extern "C" {
#else
typedef struct RelayClient RelayClient;
typedef struct RelayServer RelayServer;

typedef struct RelayClientVtbl {
    void*(RLY_THISCALL* DeletingDestructor)(RelayClient* self, unsigned int flags);
    RlyBool(RLY_THISCALL* SendRequest)(RelayClient* self, const wchar_t* target, const char* request,
                                       uint32_t requestLength, wchar_t* reply, uint32_t* replySize, int32_t waitMs);
} RelayClientVtbl;
struct RelayClient {
    const RelayClientVtbl* vtbl;
};

typedef struct RelayServerVtbl {
    void*(RLY_THISCALL* DeletingDestructor)(RelayServer* self, unsigned int flags);
    RlyBool(RLY_THISCALL* Start)(RelayServer* self, const wchar_t* channel, RelayRequestHandler handler,
                                 void* context, uint32_t flags);
    void(RLY_THISCALL* Stop)(RelayServer* self);
    RlyBool(RLY_THISCALL* IsRunning)(RelayServer* self);
} RelayServerVtbl;
struct RelayServer {
    const RelayServerVtbl* vtbl;
};
#endif

/* Export signatures (function pointer types for GetProcAddress). */
typedef RelayClient*(RLY_STDCALL* RelayCreateClientFn)(void);
typedef void(RLY_STDCALL* RelayDestroyClientFn)(RelayClient* client);
typedef RelayServer*(RLY_STDCALL* RelayCreateServerFn)(void);
typedef void(RLY_STDCALL* RelayDestroyServerFn)(RelayServer* server);
typedef RlyBool(RLY_STDCALL* RelaySendRequestExFn)(RelayClient* client, const wchar_t* target, const char* request,
                                                   uint32_t requestLength, wchar_t* reply, uint32_t* replySize,
                                                   const RlyRequestOptions* options);

/* The exports, for programs that link the import library. */
RelayClient* RLY_STDCALL CreateClientInstance(void);
void RLY_STDCALL DestroyClientInstance(RelayClient* client);
RelayServer* RLY_STDCALL CreateServerInstance(void);
void RLY_STDCALL DestroyServerInstance(RelayServer* server);
RlyBool RLY_STDCALL SendRequestEx(RelayClient* client, const wchar_t* target, const char* request,
                                  uint32_t requestLength, wchar_t* reply, uint32_t* replySize,
                                  const RlyRequestOptions* options);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* RELAY_IPC_H */
