#pragma once

class QLabel;
struct ConfigText;

// Shows a configured text on a label: the entry's colour (opaque, every colour group), then its text.
void showConfigText(QLabel *label, const ConfigText &entry);
