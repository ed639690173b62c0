#pragma once
// Every sentence a tone effect shows the user, written out whole so that a
// search for a message finds it. "{cache}" stands for the Arcsinh request's
// "sourceCache" text, the only part of a message that comes from outside.
// A null text marks a check the effect does not make.

struct VL_ToneTexts {
    // previews, in the order of their checks
    const char* previewPayload;
    const char* previewTooLarge;
    const char* previewOpenCv;  // the loader's error text follows it directly
    const char* previewNoSource;
    const char* previewSourceChanged;
    // chunk applies (bytes handed over)
    const char* chunkPayload;
    const char* chunkOutputRows;
    const char* chunkComponentSize;
    const char* chunkTooLarge;
    const char* chunkByteCount;  // then expected, " bytes, received ", count, "."
    // bands copied from the shared cache; an effect without bands leaves them out
    const char* bandPayload = nullptr;
    const char* bandComponentSize = nullptr;
    const char* bandNoSource = nullptr;
    const char* bandGeneration = nullptr;
    const char* bandMatch = nullptr;
    const char* bandBuffer = nullptr;
};

inline constexpr VL_ToneTexts VL_kArcsinhTexts{
    "Invalid Arcsinh preview payload.",
    "The requested Arcsinh preview is too large.",
    "Arcsinh could not initialize required OpenCV libraries. ",
    "No Arcsinh {cache} source is cached.",
    "The Arcsinh {cache} source changed before rendering started.",
    "Invalid Arcsinh chunk payload.",
    nullptr,
    "Arcsinh chunks support only 8-, 16- or 32-bit components.",
    "The requested Arcsinh chunk is too large.",
    "Invalid Arcsinh chunk length. Expected ",
};

inline constexpr VL_ToneTexts VL_kDynamicContrastTexts{
    "Invalid Dynamic Contrast preview payload.",
    "The requested Dynamic Contrast preview is too large.",
    "Dynamic Contrast preview could not initialize required OpenCV libraries. ",
    "No Dynamic Contrast full-resolution source is cached.",
    "The Dynamic Contrast source changed before processing started.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Invalid Dynamic Contrast chunk payload.",
    "Dynamic Contrast supports only 8-, 16- or 32-bit components.",
    "No Dynamic Contrast full-resolution source is cached.",
    "The Dynamic Contrast source changed before processing started.",
    "The cached Dynamic Contrast source band does not match the document.",
    "The cached Dynamic Contrast source buffer is incomplete.",
};

inline constexpr VL_ToneTexts VL_kMilkyWayTexts{
    "Invalid Milky Way preview payload.",
    "The requested Milky Way preview is too large.",
    "Milky Way preview could not initialize required OpenCV libraries. ",
    "No Milky Way full-resolution source is cached.",
    "The Milky Way source changed before rendering started.",
    "Invalid Milky Way chunk payload.",
    "Milky Way output rows exceed the input band.",
    "Milky Way chunks support only 8-, 16- or 32-bit components.",
    "The requested Milky Way chunk is too large.",
    "Invalid Milky Way chunk length. Expected ",
};

// The Orton band load makes no payload, component-size or no-source check of
// its own: the match and generation checks cover them.
inline constexpr VL_ToneTexts VL_kOrtonTexts{
    "Invalid Orton preview payload.",
    "The requested Orton preview is too large.",
    "Orton preview could not initialize required OpenCV libraries. ",
    "No Orton full-resolution source is cached.",
    "The Orton source changed before rendering started.",
    "Invalid Orton chunk payload.",
    "Orton output rows exceed the input band.",
    "Orton chunks support only 8-, 16- or 32-bit components.",
    "The requested Orton chunk is too large.",
    "Invalid Orton chunk length. Expected ",
    nullptr,
    nullptr,
    nullptr,
    "The cached Orton source generation is unavailable or stale.",
    "The cached Orton source band does not match the loaded document.",
    "The cached Orton source buffer is incomplete.",
};
