// The records the manager hands to the window: received values and the list of
// remote profiles.

#include "Tethering.h"

#include "Exception.h"

#include <QBuffer>

TResourceValue::TResourceValue() = default;

TResourceValue::TResourceValue(TResourceType type, const QVariant& value)
    : m_type(type)
    , m_value(value)
{
}

TResourceValue TResourceValue::fromInteger(qint32 v)
{
    return {TResourceType::Integer, QVariant(v)};
}
TResourceValue TResourceValue::fromSingle(float v)
{
    return {TResourceType::Single, QVariant(v)};
}
TResourceValue TResourceValue::fromDouble(double v)
{
    return {TResourceType::Double, QVariant(v)};
}
TResourceValue TResourceValue::fromInt64(qint64 v)
{
    return {TResourceType::Int64, QVariant(v)};
}
TResourceValue TResourceValue::fromBoolean(bool v)
{
    return {TResourceType::Boolean, QVariant(v)};
}
TResourceValue TResourceValue::fromString(const QString& v)
{
    return {TResourceType::String, QVariant(v)};
}
TResourceValue TResourceValue::fromStream(const QByteArray& bytes)
{
    // The QBuffer reads from the array held by m_streamBytes, so both are held by shared pointers;
    // m_type keeps its default value.
    TResourceValue r;
    r.m_streamBytes = std::make_shared<QByteArray>(bytes);
    r.m_stream = std::make_shared<QBuffer>(r.m_streamBytes.get());
    r.m_stream->open(QIODevice::ReadOnly);
    return r;
}

// Accessors never convert: a value of another type yields zero or empty, so AsInteger() on a
// Double gives 0. AsString() is also empty for a stream value.
QString TResourceValue::AsString() const
{
    return !m_stream && m_type == TResourceType::String ? m_value.toString() : QString();
}
qint32 TResourceValue::AsInteger() const
{
    return m_type == TResourceType::Integer ? m_value.toInt() : 0;
}
float TResourceValue::AsSingle() const
{
    return m_type == TResourceType::Single ? m_value.toFloat() : 0.0f;
}
double TResourceValue::AsDouble() const
{
    return m_type == TResourceType::Double ? m_value.toDouble() : 0.0;
}
qint64 TResourceValue::AsInt64() const
{
    return m_type == TResourceType::Int64 ? m_value.toLongLong() : 0;
}
bool TResourceValue::AsBoolean() const
{
    return m_type == TResourceType::Boolean && m_value.toBool();
}
QIODevice* TResourceValue::AsStream() const
{
    return m_stream.get();
}

TTetheringProfileInfo TTetheringProfileInfoList::Items(int index) const
{
    // Out-of-range indexes throw EListError; with three items only 0 to 2 are valid.
    if (index < 0 || index >= m_items.size())
        throw EListError();
    return m_items.at(index);
}
