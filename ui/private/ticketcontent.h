#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// A picture of a ticket message: its bytes and its type ("png", "jpg",
// "gif" or "bmp"), always told by the bytes, never by a file name.
struct TicketPicture
{
    QByteArray data;
    QString type;
};

// A ticket message's content: its text and up to two pictures.
//
// On the wire a message without pictures is its text alone. With pictures
// it is a JSON object as text: {"datacontent": text, "dataimg": base64,
// "imageType": type, "dataimg2": base64, "imageType1": type}, the second
// picture's members only when there is one. Content that is not such an
// object is all text.
struct TicketContent
{
    static constexpr int kMaxPictures = 2;

    QString text;
    QVector<TicketPicture> pictures;

    QString encode() const;
    // Pictures that are not PNG, JPEG, GIF or BMP by their bytes, or larger
    // than maxPictureBytes, are left out; so are pictures past the second.
    static TicketContent decode(const QString &content, qint64 maxPictureBytes);

    // "png", "jpg", "gif" or "bmp" by the bytes' signature; empty for
    // anything else.
    static QString pictureType(const QByteArray &bytes);
};
