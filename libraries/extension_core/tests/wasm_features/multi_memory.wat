;; Two memories: data placed in the second, copied into the first, read from both.
(module
  (memory $main (export "memory") 1)
  (memory $scratch 1)
  (data (memory $scratch) (i32.const 0) "xy")
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (memory.copy $main $scratch (i32.const 0) (i32.const 0) (i32.const 2))
    (i32.add (i32.load8_u $main (i32.const 0)) (i32.load8_u $scratch (i32.const 1)))))
