#pragma once

#include <QHostAddress>
#include <QMetaType>

// QtNetwork does not declare QHostAddress as a meta-type; every part of the
// program that keeps one in a QVariant includes this header.
Q_DECLARE_METATYPE(QHostAddress)
