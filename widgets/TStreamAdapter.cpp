#include "TStreamAdapter.h"

TStreamAdapter::TStreamAdapter(TMemoryStream* stream, TStreamOwnership ownership)
    : stream_(stream), ownership_(ownership) {}

TStreamAdapter::~TStreamAdapter() {
    if (ownership_ == soOwned) delete stream_;
}

int64_t TStreamAdapter::Size() { return stream_ ? stream_->Size() : -1; }

bool TStreamAdapter::Seek(int64_t position) { return stream_ && stream_->Seek(position); }

int64_t TStreamAdapter::Read(void* buffer, int64_t count) { return stream_ ? stream_->Read(buffer, count) : -1; }

const uint8_t* TStreamAdapter::Contiguous() {
    // An empty stream has no memory block; a null answer makes the reader use Read.
    return stream_ ? stream_->Memory() : nullptr;
}
