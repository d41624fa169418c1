;; Tail calls, direct and through a table.
(module
  (memory (export "memory") 1)
  (type $entry (func (param i32 i32 i32) (result i32)))
  (table 1 funcref)
  (func $alloc (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func $next (type $entry) (i32.const 7))
  (elem (i32.const 0) $next)
  (func (export "run") (type $entry)
    (if (local.get 0)
      (then (return_call $next (local.get 0) (local.get 1) (local.get 2))))
    (return_call_indirect (type $entry) (local.get 0) (local.get 1) (local.get 2) (i32.const 0))))
