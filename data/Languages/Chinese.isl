; Velmora 语言文件：简体中文。UTF-8 编码。
; [Messages] 是程序在对话框和标签中显示的文字；其余各节设置各窗口的界面文字，
; 格式为 组件.属性=文字（省略组件时指窗口本身）。列表项之间用 "||" 分隔。

[Messages]
MS_Processing=正在创建PDF......
MS_Opening=正在打开......
MS_Info=提示
MS_Error=错误
MS_Ver=版本 %1
MS_SelImage=添加图片
MS_SaveAs=另存为
MS_Total=列表中共有 %1 个图片，
MS_Tip1=点击“添加图片”或“打开文件夹”按钮添加图片。
MS_Tip2=点击“开始转换”按钮将列表中的图片制作成PDF文件。
MS_Tip4=请先选择图片文件，然后进行转换。
MS_Tip5=保存文件时发生错误。
MS_Tip6=列表中的图片将被删除，确定吗？
MS_Tip7=选择的图片将被删除，确定吗？
MS_Tip8=边距过大，请修改。
MS_Custom=自定义
MS_FirstPic=第一幅尺寸

[FrmVelmora]
Caption=Velmora 图片转PDF
BtnSysMinSize.Hint=最小化
BtnSysClose.Hint=关闭
LabelLanguage.Caption=Language
BtnOpenFiles.Caption=选择图片
BtnOpenFolder.Caption=打开文件夹
BtnConvert.Caption=开始转换
BtnHelp.Caption=帮 助
LabelImage.Caption=图片文件
LabelPDF.Caption=PDF文件
LabelPaper.Caption=纸张:
LabelLandscape.Caption=横向
LabelScale.Caption=比例%:
LabelWidth.Caption=宽度:
LabelHeight.Caption=高度:
LabelMargin.Caption=边距:
LabelCM.Caption=cm
LabelPos.Caption=在纸张中的位置:
ComboBoxPos.Items=左 - 上||中 - 上||右 - 上||左 - 中||中 - 中||右 - 中||左 - 下||中 - 下||右 - 下
BtnPrev.Caption=效果预览
Labelcompress.Caption=压缩:
ComboBoxCop.Items=UNCOMPRESSED||RLE||G4FAX (black & white)||G3FAX2D (black & white)||JPEG||LZW
LabelQuality.Caption=质量:
LabelTitle.Caption=标题:
LabelAuthor.Caption=作者:
LabelSubject.Caption=主题:
LabelKeywords.Caption=关键词:
PM_Prev.Caption=预览
PM_SelAll.Caption=全部选择
PM_SelBack.Caption=反向选择
PM_SelNone.Caption=全部不选
PM_DelSel.Caption=从列表中删除选择的图片
PM_DelAll.Caption=清空列表
PM_Pro.Caption=属性
PM_Ocr.Caption=可搜索的文字 (OCR)

[FrmPreview]
Caption=图片预览
LabelFile.Caption=文件名
LabelIndex.Caption=图片序号
LabelSize.Caption=尺寸
BtnOk.Caption=确定
BtnSysClose.Hint=关闭

[FrmPreviewPDF]
Caption=PDF 效果预览
BtnOk.Caption=确定
BtnSysClose.Hint=关闭

[FrmProperties]
Caption=属性
LabelPathName.Caption=位置:
LabelFileSize.Caption=大小:
LabelBytes.Caption=字节
LabelPictureSize.Caption=尺寸:
LabelFormat.Caption=格式:
LabelFileName.Caption=名称:
LabelModified.Caption=修改日期:
LabelFrames.Caption=页数:
LabelResolution.Caption=分辨率:
BtnOK.Caption=确定
