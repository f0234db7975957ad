// The signature capture's C entry points over SignatureCapture.

#include "sdk/capi/CallGuard.h"
#include "sdk/capi/Pad.h"
#include "sdk/capi/SignatureCapture.h"
#include "utilities/sign/GuiApplication.h"
#include "utilities/sign/InkMl.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/SignatureJson.h"
#include "utility/cpp/Wipe.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

using namespace Tabrix;
using namespace Tabrix::Capi;
using namespace Tabrix::Kivutilities::Sign;

namespace {

// A null capture returns KIV_ERROR_INVALID_ARGUMENT directly and records no text, since there is
// no id to keep it under; otherwise the body runs guarded under the capture's id.
template <typename Body>
kiv_status captureCall(const char* name, kiv_capture* capture, Body&& body) noexcept {
    if (capture == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    return guarded(name, capture->id, std::forward<Body>(body));
}

// Any value other than the three buttons is refused with KIV_ERROR_INVALID_ARGUMENT before the
// capture is touched.
void requireButton(kiv_button button) {
    require(button == KIV_BUTTON_OK || button == KIV_BUTTON_CLEAR || button == KIV_BUTTON_CANCEL,
            "unknown kiv_button");
}

// The signature in `format`, as sign writes it with its default drawing.
SecretText encoded(const Signature& signature, kiv_signature_format format) {
    // No default case, so a value outside the enumeration falls through the switch to the throw
    // below.
    switch (format) {
    case KIV_FORMAT_SVG:
        return svgText(signature);
    case KIV_FORMAT_PNG:
        return pngBytes(signature, std::nullopt);
    case KIV_FORMAT_JSON:
        return jsonText(signature);
    case KIV_FORMAT_INKML:
        return inkMlText(signature);
    }
    throw ApiError(KIV_ERROR_INVALID_ARGUMENT, "unknown kiv_signature_format");
}

} // namespace

extern "C" {

// The out-pointer is cleared before anything else, so any failure leaves the caller holding NULL.
KIV_API kiv_status kiv_capture_start(kiv_pad* pad, const kiv_capture_options* options,
                                     kiv_capture** capture) {
    if (pad == nullptr || capture == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    *capture = nullptr;
    const PadCall share(pad);
    return guarded("kiv_capture_start", pad->id, [&] {
        CaptureSettings settings = readCaptureOptions(options);
        try {
            ensureGuiApplication();
        } catch (const std::runtime_error& error) {
            throw ApiError(KIV_ERROR_UNSUPPORTED, error.what());
        }
        // The lock makes the closed check and the claim one step against other calls on the pad;
        // the exchange admits one capture per pad, and a second start gets KIV_ERROR_BUSY.
        const std::lock_guard lock(pad->callMutex);
        if (pad->closed) {
            throw ApiError(KIV_ERROR_CLOSED, "the pad is closed");
        }
        if (pad->capturing.exchange(true)) {
            throw ApiError(KIV_ERROR_BUSY, "a signature capture is under way on the pad");
        }
        std::unique_ptr<kiv_capture> made;
        // If building the capture throws, the flag is put back so a later start on this pad is not
        // refused as busy.
        try {
            made = std::make_unique<kiv_capture>(pad, std::move(settings));
        } catch (...) {
            pad->capturing = false;
            throw;
        }
        // The pointer is released to the caller only after start returns; if start throws, made
        // deletes the capture.
        made->start();
        *capture = made.release();
        return KIV_OK;
    });
}

KIV_API kiv_status kiv_capture_press(kiv_capture* capture, kiv_button button) {
    return captureCall("kiv_capture_press", capture, [&] {
        requireButton(button);
        capture->press(button);
        return KIV_OK;
    });
}

// end is set to KIV_CAPTURE_RUNNING first, so a bad timeout or a timeout leaves it RUNNING, while
// a capture that ended badly reports both how it ended and, through the status, why.
KIV_API kiv_status kiv_capture_wait(kiv_capture* capture, int timeout_ms, kiv_capture_end* end) {
    return captureCall("kiv_capture_wait", capture, [&] {
        require(end != nullptr, "end is NULL");
        *end = KIV_CAPTURE_RUNNING;
        require(timeout_ms >= -1, "timeout_ms is below -1");
        const auto ended = capture->wait(timeout_ms);
        // An empty result means the capture had not ended within timeout_ms; it is reported as
        // KIV_ERROR_TIMEOUT with the wait in the text.
        if (!ended) {
            throw ApiError(KIV_ERROR_TIMEOUT, "the capture is still running after " +
                                                  std::to_string(timeout_ms) + " ms");
        }
        *end = *ended;
        const kiv_status status = capture->endStatus();
        if (status != KIV_OK) {
            throw ApiError(status, "the capture: " + capture->endText());
        }
        return KIV_OK;
    });
}

// count is zeroed before the argument checks, so a refused call reports no samples; a NULL samples
// array is accepted only with capacity 0.
KIV_API kiv_status kiv_capture_samples(kiv_capture* capture, kiv_signature_sample* samples,
                                       size_t capacity, size_t* count) {
    return captureCall("kiv_capture_samples", capture, [&] {
        require(count != nullptr, "count is NULL");
        *count = 0;
        require(capacity == 0 || samples != nullptr, "samples is NULL with a capacity");
        capture->samples(samples, capacity, *count);
        return KIV_OK;
    });
}

// Both out-values are cleared first, so a failed encode hands back NULL and 0.
KIV_API kiv_status kiv_capture_encode(kiv_capture* capture, kiv_signature_format format,
                                      uint8_t** data, size_t* size) {
    return captureCall("kiv_capture_encode", capture, [&] {
        require(data != nullptr && size != nullptr, "data or size is NULL");
        *data = nullptr;
        *size = 0;
        const SecretText bytes = encoded(capture->signature(), format);
        // malloc, so that a caller's free would do too; kiv_free wipes first.
        auto* const block = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(block, bytes.data(), bytes.size());
        *data = block;
        *size = bytes.size();
        return KIV_OK;
    });
}

// The path is checked with outputProblem before encoding, so an unwritable target fails without
// rendering the signature.
KIV_API kiv_status kiv_capture_save(kiv_capture* capture, kiv_signature_format format,
                                    const char* path) {
    return captureCall("kiv_capture_save", capture, [&] {
        require(path != nullptr && *path != '\0', "path is NULL or empty");
        // OutputFiles takes "-" for standard output; here it is a file of that name.
        const std::string target = std::strcmp(path, "-") == 0 ? "./-" : path;
        if (const auto problem = outputProblem(target)) {
            throw ApiError(KIV_ERROR_IO, "cannot write " + target + ": " + *problem);
        }
        const SecretText bytes = encoded(capture->signature(), format);
        try {
            // commit's messages go to a discarded stream, and a std::system_error from staging or
            // committing is reported as KIV_ERROR_IO naming the target.
            OutputFiles files;
            files.stage(target, bytes);
            std::ostringstream none;
            files.commit(none);
        } catch (const std::system_error& error) {
            throw ApiError(KIV_ERROR_IO, "writing " + target + " failed: " + error.what());
        }
        return KIV_OK;
    });
}

// size must be the size the block was returned with, so that wipe clears each byte of it before
// the block goes back to malloc.
KIV_API void kiv_free(void* data, size_t size) {
    if (data != nullptr) {
        wipe(data, size);
        std::free(data);
    }
}

// A NULL capture gives "", never a null pointer.
KIV_API const char* kiv_capture_last_error(const kiv_capture* capture) {
    return capture == nullptr ? "" : LastError::get(capture->id);
}

// The text is forgotten before free because the id is read from the capture; only this thread's
// text for it is dropped.
KIV_API void kiv_capture_free(kiv_capture* capture) {
    if (capture != nullptr) {
        LastError::forget(capture->id);
        capture->free();
    }
}

} // extern "C"
