#pragma once

#include <QJsonDocument>

// Card keys are secrets: every answer document that goes to a log passes through here, which
// masks each "cardamom" string at any depth.
QJsonDocument maskedForLog(const QJsonDocument &document);

// Writes the masked, indented document to the debug log and, with a line end, to standard output.
void logAnswer(const QJsonDocument &document);
