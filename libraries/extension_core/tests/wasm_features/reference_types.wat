;; Two tables, function and external references as values, table instructions and a declared
;; element segment for ref.func.
(module
  (memory (export "memory") 1)
  (table $functions 2 funcref)
  (table $externals 1 externref)
  (func $alloc (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (elem declare func $alloc)
  (func (export "run") (param i32 i32 i32) (result i32)
    (table.set $functions (i32.const 1) (ref.func $alloc))
    (table.set $externals (i32.const 0) (ref.null extern))
    (drop (table.grow $functions (ref.null func) (i32.const 1)))
    (i32.add (table.size $functions)
             (ref.is_null (table.get $externals (i32.const 0))))))
