#pragma once

// A doubly linked list threaded through a link member of its elements, so
// that queuing and unqueuing never allocate. An element is in at most one
// list per link member at a time.

template <typename T>
struct ListLink {
    T *prev = nullptr;
    T *next = nullptr;
    bool linked = false;
};

template <typename T, ListLink<T> T::*Link>
class IntrusiveList
{
public:
    bool isEmpty() const { return m_head == nullptr; }
    T *front() const { return m_head; }
    static bool contains(const T &item) { return (item.*Link).linked; }

    void pushBack(T &item)
    {
        ListLink<T> &l = item.*Link;
        l.prev = m_tail;
        l.next = nullptr;
        l.linked = true;
        if (m_tail)
            (m_tail->*Link).next = &item;
        else
            m_head = &item;
        m_tail = &item;
    }

    void pushFront(T &item)
    {
        ListLink<T> &l = item.*Link;
        l.prev = nullptr;
        l.next = m_head;
        l.linked = true;
        if (m_head)
            (m_head->*Link).prev = &item;
        else
            m_tail = &item;
        m_head = &item;
    }

    void remove(T &item)
    {
        ListLink<T> &l = item.*Link;
        if (!l.linked)
            return;
        if (l.prev)
            (l.prev->*Link).next = l.next;
        else
            m_head = l.next;
        if (l.next)
            (l.next->*Link).prev = l.prev;
        else
            m_tail = l.prev;
        l = ListLink<T>();
    }

    T *popFront()
    {
        T *item = m_head;
        if (item)
            remove(*item);
        return item;
    }

    T *popBack()
    {
        T *item = m_tail;
        if (item)
            remove(*item);
        return item;
    }

private:
    T *m_head = nullptr;
    T *m_tail = nullptr;
};
