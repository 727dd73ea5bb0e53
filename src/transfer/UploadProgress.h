#pragma once

#include <cstdint>

#include "transfer/ConsoleObserver.h"

namespace pelta::transfer {

// One file's store as its work events tell it: its size, when it began and its speed so far.
// Whatever sends the bytes (this protocol or another, one connection of several) keeps one per
// store under way.
class StoreProgress {
public:
    // Work-begin: size bytes from now on (the day clock).
    void Begin(int64_t size, double now);
    // Work: sent bytes so far. The speed is measured since Begin, in kilobytes a second, and kept
    // while no time has passed.
    SendFigures Advance(int64_t sent, double now);
    // Work-end.
    void End() { m_speed = 0.0; }

    int64_t Size() const { return m_size; }
    double Start() const { return m_start; }
    double Speed() const { return m_speed; }

private:
    int64_t m_size = 0;
    double m_start = 0.0;
    double m_speed = 0.0;
};

// What one upload has done so far, whichever protocol or connection did it: the files and bytes
// the console confirmed, those it held already, and whether the upload got to its end.
class UploadProgress {
public:
    // A new upload: nothing done yet.
    void Reset() { *this = UploadProgress{}; }

    // The console confirmed a store of bytes.
    void Confirmed(int64_t bytes) {
        m_bytesSent += bytes;
        ++m_filesSent;
    }
    // A resumed upload found a file of bytes on the console already.
    void Skipped(int64_t bytes) {
        m_bytesSkipped += bytes;
        ++m_filesSkipped;
        m_anyFileDone = true;
    }
    // A store ended, whether the console confirmed it or not.
    void StoreEnded() { m_anyFileDone = true; }
    // What another connection of the same upload did, added to this.
    void Add(const UploadProgress& other) {
        m_bytesSent += other.m_bytesSent;
        m_filesSent += other.m_filesSent;
        m_bytesSkipped += other.m_bytesSkipped;
        m_filesSkipped += other.m_filesSkipped;
        m_anyFileDone = m_anyFileDone || other.m_anyFileDone;
    }
    // The whole image went and the connection was closed and reported.
    void MarkWrappedUp() { m_wrappedUp = true; }

    int64_t BytesSent() const { return m_bytesSent; }
    int64_t FilesSent() const { return m_filesSent; }
    int64_t BytesSkipped() const { return m_bytesSkipped; }
    int64_t FilesSkipped() const { return m_filesSkipped; }
    // A store ended or a file was skipped (a run that did neither sent nothing).
    bool AnyFileDone() const { return m_anyFileDone; }
    bool WrappedUp() const { return m_wrappedUp; }

private:
    int64_t m_bytesSent = 0;
    int64_t m_filesSent = 0;
    int64_t m_bytesSkipped = 0;
    int64_t m_filesSkipped = 0;
    bool m_anyFileDone = false;
    bool m_wrappedUp = false;
};

}  // namespace pelta::transfer
