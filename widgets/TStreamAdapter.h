#pragma once

#include "TMemoryStream.h"
#include "imaging/stream.h"

enum TStreamOwnership { soReference, soOwned };

// Lets the imaging library read a memory stream in place. With soReference the
// stream stays the caller's and must outlive the adapter; with soOwned the
// adapter destroys it.
class TStreamAdapter final : public imaging::StreamSource {
public:
    TStreamAdapter(TMemoryStream* stream, TStreamOwnership ownership);
    ~TStreamAdapter() override;
    TStreamAdapter(const TStreamAdapter&) = delete;
    TStreamAdapter& operator=(const TStreamAdapter&) = delete;

    int64_t Size() override;
    bool Seek(int64_t position) override;
    int64_t Read(void* buffer, int64_t count) override;
    // The stream's own memory, so decoding needs no copy.
    const uint8_t* Contiguous() override;

private:
    TMemoryStream* stream_;
    TStreamOwnership ownership_;
};
