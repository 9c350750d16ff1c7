#pragma once
// Publishers whose signature on the IPC library is accepted: lower-case
// fragments of the signer's display name. The suite maker first, then its
// partners.
namespace shared {

inline constexpr const wchar_t* kTrustedPublisherFragments[7] = {
    L"trevamo", L"brisklane", L"scourmate", L"wardmate", L"corvid software", L"kestrelworks", L"halden labs",
};

}  // namespace shared
