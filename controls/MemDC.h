// Off-screen drawing: everything painted through a CMemDC lands in an image of
// the target's clipping box and reaches the target in one copy when the CMemDC
// is destroyed. A printer target, or one without a device, is drawn on
// directly.
#pragma once

#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QRect>

class CMemDC {
public:
    // pDC must be active (begun on its device) and outlive this object.
    explicit CMemDC(QPainter* pDC) : m_pDC(pDC) {
        // A printer, or a painter without a device, is drawn on directly:
        // there is no device to size an off-screen image from.
        m_bMemDC = pDC->device() != nullptr && pDC->device()->devType() != QInternal::Printer;
        if (!m_bMemDC)
            return;
        const QPaintDevice* device = pDC->device();
        m_rect = pDC->hasClipping() ? pDC->clipBoundingRect().toAlignedRect()
                                    : QRect(0, 0, device->width(), device->height());
        const qreal ratio = device->devicePixelRatioF();
        m_bitmap = QImage(m_rect.size() * ratio, QImage::Format_RGB32);
        m_bitmap.setDevicePixelRatio(ratio);
        m_bitmap.fill(Qt::black);
        m_memory.begin(&m_bitmap);
        // The caller draws with the target's coordinates.
        m_memory.translate(-m_rect.topLeft());
    }

    ~CMemDC() {
        if (!m_bMemDC)
            return;
        m_memory.end();
        m_pDC->drawImage(m_rect.topLeft(), m_bitmap);
    }

    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    QPainter* operator->() { return m_bMemDC ? &m_memory : m_pDC; }
    QPainter& operator*() { return m_bMemDC ? m_memory : *m_pDC; }
    bool IsMemoryDC() const { return m_bMemDC; }
    // The area that is copied back, in the target's coordinates.
    QRect Area() const { return m_rect; }

private:
    QImage m_bitmap;
    QPainter m_memory;
    QPainter* m_pDC;
    QRect m_rect;
    bool m_bMemDC = true;
};
