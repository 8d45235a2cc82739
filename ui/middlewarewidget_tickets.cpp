#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "core/appsettings.h"
#include "core/richtext.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "ui/private/ticketcontent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>
#include <QVariantList>
#include <QtDebug>

namespace {

// Texts the window shows when a ticket could not go out.
QString notSentText()
{
    return QStringLiteral("提交失败，请检查网络后重试");
}

QString notPictureText()
{
    return QStringLiteral("只能上传PNG、JPEG、GIF或BMP格式的图片");
}

QString pictureTooLargeText(qint64 maxBytes)
{
    return QStringLiteral("图片不能超过%1KB").arg(maxBytes / 1024);
}

QString pictureUnreadableText()
{
    return QStringLiteral("图片读取失败");
}

QString tooManyPicturesText()
{
    return QStringLiteral("最多上传%1张图片").arg(TicketContent::kMaxPictures);
}

qint64 pictureMaxBytes()
{
    return AppSettings::instance().integer(QStringLiteral("client/ticketPictureMaxBytes"));
}

// Ids come as numbers or as digits in text.
int integer(const QJsonValue &value)
{
    return value.isString() ? value.toString().toInt() : value.toInt();
}

// A message's text as the window shows it (StyledText): what the signed-in
// person wrote is shown as typed (their "<HK2>" or "<me@qq.com>" is text,
// not markup), the support staff's answers with the formatting the window
// may show. Told apart as the window tells them: by the writer's id, when
// the account has one.
QString messageTextForWindow(const QString &text, int writerId)
{
    const int ownId = ProgramService::instance()->userInfo().id;
    return ownId != 0 && writerId == ownId ? plainTextForWindow(text) : richTextForWindow(text);
}

// The window's id: a number, or 0 when it is none.
int windowInteger(const QVariant &value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? int(number) : 0;
}

// The pictures of the tickets the window shows, named by ticket, message and
// place, so that no message's picture takes another's file.
QString pictureFolder()
{
    return ProgramService::instance()->paths().tempDir + QStringLiteral("tickets");
}

QString savePicture(int ticketId, int index, int messageId, int place, const TicketPicture &picture)
{
    const QString folder = pictureFolder();
    if (!QDir().mkpath(folder))
        return QString();
    const QString path = QStringLiteral("%1/ticket%2-%3-%4-%5.%6")
                             .arg(folder)
                             .arg(ticketId)
                             .arg(index)
                             .arg(messageId)
                             .arg(place)
                             .arg(picture.type);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(picture.data) != picture.data.size() || !file.commit()) {
        qWarning().noquote() << "ticket picture not saved:" << path << file.errorString();
        return QString();
    }
    return path;
}

} // namespace

void MiddlewareWidget::setUpTickets()
{
    addReplyHandler(ApiPaths::instance().ticket, [this](const QByteArray &, const QJsonValue &value) {
        emit reCheckWorkOrderReply(ticketListForWindow(value));
    });
}

void MiddlewareWidget::wireTickets()
{
    QObject *root = m_root;
    link(root, SIGNAL(commitWorkOrder(QVariant,QVariant)), this, SLOT(commitWorkOrder(QVariant,QVariant)));
    link(root, SIGNAL(getWorkOrder(QVariant)), this, SLOT(getWorkOrder(QVariant)));
    link(root, SIGNAL(commitWorkOrderReply(QVariant,QVariant,QVariant)), this,
         SLOT(commitWorkOrderReply(QVariant,QVariant,QVariant)));
    link(root, SIGNAL(getWorkOrderRelpy()), this, SLOT(checkWorkOrderRelpy()));
    link(root, SIGNAL(commitWorkOrderWithPictures(QVariant,QVariant,QVariant,QVariant)), this,
         SLOT(commitWorkOrderWithPictures(QVariant,QVariant,QVariant,QVariant)));
    link(root, SIGNAL(checkWorkOrderPicture(QVariant)), this, SLOT(checkWorkOrderPicture(QVariant)));
    link(this, SIGNAL(workOrderPictureChecked(QVariant,QVariant,QVariant)), root,
         SIGNAL(workOrderPictureChecked(QVariant,QVariant,QVariant)));
}

void MiddlewareWidget::checkWorkOrderRelpy()
{
    const QString &path = ApiPaths::instance().ticket;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::commitWorkOrder(QVariant faq, QVariant desc)
{
    commitWorkOrderWithPictures(faq, desc, QVariantList(), QString());
}

void MiddlewareWidget::commitWorkOrderWithPictures(QVariant faq, QVariant desc, QVariant pictures, QVariant contact)
{
    const QVariantList chosen = pictures.toList();
    if (chosen.size() > TicketContent::kMaxPictures) {
        emit reWorkOrder(false, tooManyPicturesText());
        return;
    }
    TicketContent content;
    content.text = desc.toString();
    for (const QVariant &url : chosen) {
        TicketPicture picture;
        QString error;
        if (!readTicketPicture(url, &picture.data, &picture.type, &error)) {
            emit reWorkOrder(false, error);
            return;
        }
        content.pictures.append(picture);
    }

    QJsonObject body{
        {QStringLiteral("title"), faq.toString()},
        {QStringLiteral("content"), content.encode()},
    };
    const QString contactText = contact.toString().trimmed();
    if (!contactText.isEmpty())
        body.insert(QStringLiteral("contact"), contactText);
    const QByteArray answer = ProgramService::postJsonRequest(ApiPaths::instance().ticketCreate, body, userHeaders());
    if (answer.isEmpty()) {
        emit reWorkOrder(false, notSentText());
        return;
    }
    workOrderInfo(answer);
}

void MiddlewareWidget::commitWorkOrderReply(QVariant content, QVariant id, QVariant status)
{
    const QJsonObject body{
        {QStringLiteral("content"), content.toString()},
        {QStringLiteral("id"), windowInteger(id)},
        {QStringLiteral("status"), status.toString()},
    };
    const QByteArray answer = ProgramService::postJsonRequest(ApiPaths::instance().ticketPost, body, userHeaders());
    if (answer.isEmpty()) {
        emit reWorkOrder(false, notSentText());
        return;
    }
    workOrderInfo(answer);
}

void MiddlewareWidget::workOrderInfo(QByteArray res)
{
    // The envelope announces a forced logout itself, once per session.
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(res);
    if (envelope.forcesLogout()) {
        qDebug().noquote() << "ticket: session ended:" << QString::fromUtf8(res.left(300));
        return;
    }
    if (envelope.succeeded()) {
        checkWorkOrderRelpy();
        emit reWorkOrder(true, envelope.msg);
        return;
    }
    emit reWorkOrder(false, envelope.msg.isEmpty() ? notSentText() : envelope.msg);
}

void MiddlewareWidget::getWorkOrder(QVariant id)
{
    const int ticketId = windowInteger(id);
    const QJsonObject body{{QStringLiteral("id"), ticketId}};
    const QByteArray answer = ProgramService::postJsonRequest(ApiPaths::instance().ticketFind, body, userHeaders());
    // No answer, or a refused one: the window offers to try again.
    if (answer.isEmpty()) {
        emit reGetWorkOrderReply(QVariant());
        return;
    }
    emit reGetWorkOrderReply(ticketMessagesForWindow(ticketId, parseReply(answer)));
}

void MiddlewareWidget::checkWorkOrderPicture(QVariant url)
{
    QByteArray data;
    QString type;
    QString error;
    const bool accepted = readTicketPicture(url, &data, &type, &error);
    emit workOrderPictureChecked(url, accepted, error);
}

bool MiddlewareWidget::readTicketPicture(const QVariant &url, QByteArray *data, QString *type, QString *error)
{
    const QString text = url.toString();
    const QUrl asUrl(text);
    const QString path = asUrl.isLocalFile() ? asUrl.toLocalFile() : text;
    const qint64 maxBytes = pictureMaxBytes();
    QFile file(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        *error = pictureUnreadableText();
        return false;
    }
    if (file.size() > maxBytes) {
        *error = pictureTooLargeText(maxBytes);
        return false;
    }
    *data = file.read(maxBytes + 1);
    if (data->size() > maxBytes) {
        *error = pictureTooLargeText(maxBytes);
        return false;
    }
    *type = TicketContent::pictureType(*data);
    if (type->isEmpty()) {
        *error = notPictureText();
        return false;
    }
    return true;
}

// The ticket list as the window shows it: the text of each ticket's first
// message for StyledText (messageTextForWindow), the title as it is (plain
// text); pictures stay out of the list.
QVariant MiddlewareWidget::ticketListForWindow(const QJsonValue &value) const
{
    if (!value.isObject())
        return QVariant();
    QJsonObject data = value.toObject();
    QJsonArray tickets;
    const qint64 maxBytes = pictureMaxBytes();
    for (const QJsonValue &entry : data.value(QLatin1String("tickets")).toArray()) {
        QJsonObject ticket = entry.toObject();
        ticket.insert(QStringLiteral("title"), ticket.value(QLatin1String("title")).toString());
        const TicketContent content = TicketContent::decode(ticket.value(QLatin1String("content")).toString(), maxBytes);
        ticket.insert(QStringLiteral("content"),
                      messageTextForWindow(content.text, integer(ticket.value(QLatin1String("userid")))));
        tickets.append(ticket);
    }
    data.insert(QStringLiteral("tickets"), tickets);
    return data.toVariantMap();
}

// A ticket's messages as the window shows them: each text for StyledText
// (messageTextForWindow), titles and contacts as they
// are (plain text), pictures written to files of their own (their paths as
// "imgcontent" and "imgcontent1", empty when there is none).
QVariant MiddlewareWidget::ticketMessagesForWindow(int ticketId, const QJsonValue &value) const
{
    const QJsonArray messages = value.toArray();
    if (!value.isArray() || messages.isEmpty())
        return QVariant();
    const qint64 maxBytes = pictureMaxBytes();
    QVariantList list;
    for (int i = 0; i < messages.size(); ++i) {
        const QJsonObject message = messages.at(i).toObject();
        const int messageId = integer(message.value(QLatin1String("id")));
        const int writerId = integer(message.value(QLatin1String("userid")));
        const TicketContent content = TicketContent::decode(message.value(QLatin1String("content")).toString(), maxBytes);
        QString files[TicketContent::kMaxPictures];
        for (int n = 0; n < content.pictures.size() && n < TicketContent::kMaxPictures; ++n)
            files[n] = savePicture(ticketId, i, messageId, n, content.pictures.at(n));
        list << QVariantMap{
            {QStringLiteral("id"), messageId},
            // the window tells the user's own messages by this number
            {QStringLiteral("userid"), writerId},
            {QStringLiteral("title"), message.value(QLatin1String("title")).toString()},
            {QStringLiteral("content"), messageTextForWindow(content.text, writerId)},
            {QStringLiteral("imgcontent"), files[0]},
            {QStringLiteral("imgcontent1"), files[1]},
            {QStringLiteral("datetime"), message.value(QLatin1String("datetime")).toVariant()},
            {QStringLiteral("contact"), message.value(QLatin1String("contact")).toString()},
        };
    }
    return list;
}
