#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <utility>

namespace pelta::skin {

// A component without a place on the window: owned by the form and named like its controls.
// It may hold the object that does the work, and carries an "active" switch.
template <class T = void>
class Component : public QObject {
public:
    Component(const QString& name, QObject* owner, std::unique_ptr<T> object = {})
        : QObject(owner), m_object(std::move(object)) {
        setObjectName(name);
    }

    T* Get() const { return m_object.get(); }
    T* operator->() const { return m_object.get(); }

    bool Active() const { return m_active; }
    void SetActive(bool active) { m_active = active; }

private:
    std::unique_ptr<T> m_object;
    bool m_active = false;
};

template <>
class Component<void> : public QObject {
public:
    Component(const QString& name, QObject* owner) : QObject(owner) { setObjectName(name); }

    bool Active() const { return m_active; }
    void SetActive(bool active) { m_active = active; }

private:
    bool m_active = false;
};

}  // namespace pelta::skin
