#pragma once

// Marks an English text that the program translates. lupdate reads IMAGING_NOOP as
// QT_TRANSLATE_NOOP, so the catalogues list every text the library can give while the
// library itself stays free of Qt.
#define IMAGING_NOOP(context, text) text
