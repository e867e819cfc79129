// Intrusive doubly linked lists with the kernel's names.
#pragma once

#include "plat/types.h"

// Chains objects into circular rings through a list_head embedded in each one, so linking
// allocates nothing. The head is a bare node of the same type, and an empty list is a head that
// points at itself, which spares insertion and removal any null checks. Heads must be initialised
// before use, and callers do their own locking.
struct list_head {
    list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *l) { l->next = l->prev = l; }
// prev and next must be neighbours; on an empty list both are the head, and n ends up linked to it
// both ways.
static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }
static inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    prev->next = next;
}
static inline void list_del(list_head *e)
{
    __list_del(e->prev, e->next);
    // Null links mean e cannot be unlinked again; use list_del_init where that may happen.
    e->next = e->prev = nullptr;
}
static inline void list_del_init(list_head *e)
{
    __list_del(e->prev, e->next);
    INIT_LIST_HEAD(e);
}
static inline void list_move(list_head *e, list_head *head)
{
    __list_del(e->prev, e->next);
    list_add(e, head);
}
static inline void list_move_tail(list_head *e, list_head *head)
{
    __list_del(e->prev, e->next);
    list_add_tail(e, head);
}
static inline bool list_empty(const list_head *head) { return head->next == head; }

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// On an empty list this yields a bogus object computed from the head, so check list_empty first.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is fetched before the body runs, so the body may delete pos, but not n.
#define list_for_each_safe(pos, n, head)                                                           \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                                     \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head);        \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                                             \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),                                \
        n = list_entry(pos->member.next, __typeof__(*pos), member);                                \
         &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
