// Recipient notes: the undeliverable list of a received message and the
// header recipients of its header block.
#include <cstddef>
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "inetconv/headers.h"

// Keeps a singly linked list that works as a stack: notes go on and come off at the head, so they
// return in reverse order. The address is copied into the note's own allocation, while `reason`
// stays a borrowed pointer.
QmRc PushRecipientNote(RecipientNote** head, const char* address, const char* reason, int32_t kind) {
  if (!head || !address) return QM_NO_MEMORY;
  size_t n = std::strlen(address);
  auto* note = static_cast<RecipientNote*>(_QmmmAlloc(offsetof(RecipientNote, address) + n + 1));
  if (!note) return QM_NO_MEMORY;
  note->reason = reason;
  note->kind = kind;
  std::memcpy(note->address, address, n + 1);
  note->next = *head;
  *head = note;
  return 0;
}

// The note is unlinked and then belongs to the caller, who frees it.
RecipientNote* PopRecipientNote(RecipientNote** head) {
  if (!head || !*head) return nullptr;
  RecipientNote* note = *head;
  *head = note->next;
  note->next = nullptr;
  return note;
}

void FreeRecipientNotes(RecipientNote** head) {
  while (RecipientNote* note = PopRecipientNote(head)) _QmmmFree(note);
}
