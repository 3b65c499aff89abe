// Pictures the GUI tests leave for people to look at. Every suite writes into one folder of
// the build tree, <build>/artefacts; nothing there is committed.
#pragma once

#include <QImage>
#include <QString>

namespace test {

// Writes the picture as <name>.png into the artefact folder (made when missing) and returns
// the path, or an empty string when it could not be written.
QString SavePicture(const QImage& picture, const QString& name);

} // namespace test
