#pragma once

#include <QObject>
#include <QString>

// The signed-in account as the UI sees it, and the sender of the user's profile edits.
class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString company READ company WRITE setCompany NOTIFY companyChanged)
    Q_PROPERTY(QString token READ token WRITE setToken)

public:
    explicit User(QObject *parent = nullptr);

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QString email() const { return m_email; }
    QString company() const { return m_company; }
    QString token() const { return m_token; }

    // Every setter announces, also an unchanged value: the UI re-reads addresses built from it.
    void setId(const QString &id);
    void setName(const QString &name);
    void setEmail(const QString &email);
    void setCompany(const QString &company);
    void setToken(const QString &token);

signals:
    void idChanged();
    void nameChanged();
    void emailChanged();
    void companyChanged();

public slots:
    void updateName(const QString &name);
    void updateCompany(const QString &company);
    // Accepts a local path or a "file://" URL.
    void upload(const QString &file);
    void updateMeReplyHandler();

private:
    void patchMe(const QString &key, const QString &value);

    QString m_id;
    QString m_name;
    QString m_email;
    QString m_company;
    QString m_token;
};
